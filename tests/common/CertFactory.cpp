/*
 * Builds DER test certificates with OpenSSL, each signed with SHA-256 by one RSA-2048 issuer key
 * made once per process. The subject key comes from the requested kind, the names are filled in
 * spec order, and MakeCertWithKey can also hand back the subject's private key as PKCS#8 DER. Any
 * failed OpenSSL step throws std::runtime_error.
 */
#include "tests/common/CertFactory.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "tests/common/OpenSslPtr.h"

namespace testcerts {

namespace {

using Key = hmtest::Pkey;

EVP_PKEY* IssuerKey() {
    // Generated on the first call and kept for the process; a failed generation stays null, which
    // MakeCertWithKey turns into a throw.
    static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    return key;
}

Key SubjectKey(KeyKind kind) {
    switch (kind) {
        case KeyKind::Rsa2048:
            // The returned Key holds its own reference, so the shared issuer key survives when
            // that Key is released.
            EVP_PKEY_up_ref(IssuerKey());
            return Key(IssuerKey());
        case KeyKind::Sm2:
            return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2"));
        case KeyKind::P256:
            return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        case KeyKind::Rsa1024:
            return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    }
    // A value outside the enum gives a null key, reported as "key generation".
    return nullptr;
}

void FillName(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Position -1 appends each entry, so the name keeps the vector's order.
    for (const auto& [field, value] : entries) {
        // A plain UTF8String, so that values beyond the usual size limits can be made.
        if (!X509_NAME_add_entry_by_txt(name, field.c_str(), V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, 0))
            throw std::runtime_error("name entry " + field);
    }
}

std::vector<uint8_t> PrivateKeyDer(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (len <= 0) throw std::runtime_error("private key encode");
    std::vector<uint8_t> out(der, der + len);
    // The private key bytes are wiped before the buffer is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return out;
}

}  // namespace

std::vector<uint8_t> MakeCert(const CertSpec& spec) { return MakeCertWithKey(spec, nullptr); }

std::vector<uint8_t> MakeCertWithKey(const CertSpec& spec, std::vector<uint8_t>* privateKey) {
    hmtest::X509Ptr cert(X509_new());
    Key key = SubjectKey(spec.key);
    if (!cert || !key || !IssuerKey()) throw std::runtime_error("key generation");
    // The field is zero-based: the default 2 writes a v3 certificate.
    X509_set_version(cert.get(), spec.version);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    if (!ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), spec.notBefore.c_str()) ||
        !ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.notAfter.c_str()))
        throw std::runtime_error("time");
    FillName(X509_get_subject_name(cert.get()), spec.subject);
    FillName(X509_get_issuer_name(cert.get()), spec.issuer);
    X509_set_pubkey(cert.get(), key.get());
    // The issuer key signs whatever issuer name the spec gives.
    if (!X509_sign(cert.get(), IssuerKey(), EVP_sha256())) throw std::runtime_error("sign");
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) throw std::runtime_error("encode");
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    // For Rsa2048 this is the issuer's own key.
    if (privateKey) *privateKey = PrivateKeyDer(key.get());
    return out;
}

}  // namespace testcerts
