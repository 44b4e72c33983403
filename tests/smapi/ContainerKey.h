// A key pair generated on the token and its certificate, filed under one container name and
// id as the signing API looks them up, for the tests that drive the API over the real module.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/AttributeList.h"
#include "tests/common/TestBytes.h"

namespace smapitest {

using hmtest::AttributeList;
using hmtest::Bytes;

// The RSA parts of a public key template: the size and the exponent 65537.
inline AttributeList RsaPublicParts(CK_ULONG bits) {
    return AttributeList().Number(CKA_MODULUS_BITS, bits).Octets(CKA_PUBLIC_EXPONENT, {1, 0, 1});
}

// A DER certificate for subjectKey under the common name, issued by issuerKey in that same
// name; empty when OpenSSL fails.
inline Bytes MakeCertificate(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, long serial,
                             const char* cn) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, subjectKey);
    Bytes der;
    if (issuerKey != nullptr && X509_sign(x, issuerKey, EVP_sha256()) > 0) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(x, &out);
        if (length > 0) der.assign(out, out + length);
        OPENSSL_free(out);
    }
    X509_free(x);
    return der;
}

class ContainerKey {
public:
    ContainerKey(std::string container, CK_BYTE id) : m_container(std::move(container)), m_id(id) {}

    // A token key pair by the mechanism: the public half verifies and carries the extra
    // attributes after the container's, the private half signs.
    CK_RV Generate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type,
                   const AttributeList& extraPublic, CK_OBJECT_HANDLE* publicKey,
                   CK_OBJECT_HANDLE* privateKey) const {
        AttributeList pub = Filed(AttributeList().Flags({CKA_TOKEN, CKA_VERIFY}));
        pub.Append(extraPublic);
        AttributeList prv = Filed(AttributeList().Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN}));
        CK_MECHANISM mechanism = {type, nullptr, 0};
        return f->C_GenerateKeyPair(session, &mechanism, pub.data(), pub.size(), prv.data(),
                                    prv.size(), publicKey, privateKey);
    }

    // The DER X.509 certificate as a token object beside the key pair.
    CK_RV StoreCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& der,
                           CK_OBJECT_HANDLE* handle) const {
        AttributeList cert = Filed(AttributeList()
                                       .Number(CKA_CLASS, CKO_CERTIFICATE)
                                       .Number(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                       .Flag(CKA_TOKEN));
        cert.Octets(CKA_VALUE, der);
        return f->C_CreateObject(session, cert.data(), cert.size(), handle);
    }

    const std::string& Container() const { return m_container; }

private:
    // The id and the container name after the attributes given.
    AttributeList Filed(AttributeList attributes) const {
        return attributes.Octets(CKA_ID, {m_id}).Text(CKA_CONTAINER_NAME, m_container);
    }

    std::string m_container;
    CK_BYTE m_id;
};

}  // namespace smapitest
