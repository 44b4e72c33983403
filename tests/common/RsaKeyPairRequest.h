// The attribute templates of an on-token RSA key pair made through C_GenerateKeyPair, as the
// clients of the tests and benchmarks ask for one: a token public key (verifying when asked)
// and a private signing key, both under one label.
#pragma once

#include <string>
#include <utility>

#include "runtime/pkcs11.h"

namespace hmtest {

class RsaKeyPairRequest {
public:
    RsaKeyPairRequest(std::string label, CK_ULONG bits, bool verify = true)
        : m_label(std::move(label)), m_bits(bits), m_verify(verify) {}
    RsaKeyPairRequest(const RsaKeyPairRequest&) = delete;
    RsaKeyPairRequest& operator=(const RsaKeyPairRequest&) = delete;

    CK_RV Generate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* publicKey,
                   CK_OBJECT_HANDLE* privateKey) {
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE exponent[] = {1, 0, 1};
        const CK_ULONG labelLength = CK_ULONG(m_label.size());
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_LABEL, m_label.data(), labelLength},
                              {CKA_MODULUS_BITS, &m_bits, sizeof m_bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SIGN, &yes, 1},
                              {CKA_LABEL, m_label.data(), labelLength}};
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return f->C_GenerateKeyPair(session, &mechanism, pub, m_verify ? 5 : 4, prv, 4, publicKey,
                                    privateKey);
    }

private:
    std::string m_label;
    CK_ULONG m_bits;
    bool m_verify;
};

}  // namespace hmtest
