// The token behind the session tests: the shared fake token (tests/common/FakeToken.h), plus
// SM2 signatures made with real keys, a sign result to inject, a gate that holds a signing
// caller inside the token until the test opens it, and the token ciphers' CBC decryption.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "crypto/CDigestObj.h"
#include "tests/common/FakeToken.h"

class SessionToken : public FakeToken {
public:
    CK_RV signResult = CKR_OK;
    std::map<CK_BYTE, EVP_PKEY*> sm2Keys;  // not owned

    void HoldSigners() {
        std::lock_guard<std::mutex> g(m_gate);
        m_hold = true;
    }
    // False when no signer arrived within the deadline.
    bool WaitForSigner() {
        std::unique_lock<std::mutex> g(m_gate);
        return m_cv.wait_for(g, std::chrono::seconds(30), [&] { return m_inside; });
    }
    void ReleaseSigners() {
        std::lock_guard<std::mutex> g(m_gate);
        m_hold = false;
        m_cv.notify_all();
    }

    CK_RV RSASign(const CK_MECHANISM* mechanism, CK_BYTE keyIndex, CK_ULONG sigLen,
                  const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLenOut,
                  bool whole) override {
        {
            std::unique_lock<std::mutex> g(m_gate);
            m_inside = true;
            m_cv.notify_all();
            m_cv.wait(g, [&] { return !m_hold; });
            m_inside = false;
        }
        if (signResult != CKR_OK) return signResult;
        auto sm2 = sm2Keys.find(keyIndex);
        if (sm2 == sm2Keys.end()) {
            return FakeToken::RSASign(mechanism, keyIndex, sigLen, data, dataLen, sig, sigLenOut,
                                      whole);
        }
        signCalls.push_back(
            {mechanism->mechanism, keyIndex, std::vector<CK_BYTE>(data, data + dataLen), whole});
        *sigLenOut = 64;
        return sig == nullptr ? CKR_OK : Sm2Sign(sm2->second, data, dataLen, whole, sig);
    }

    // The shared fake's CBC encryptions are an XOR, their own inverse: decryption runs them.
    CK_RV SSF33CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                          CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override {
        return SSF33CbcEncrypt(keyId, key, keyLength, iv, in, out, length);
    }
    CK_RV SCB2CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                         CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override {
        return SCB2CbcEncrypt(keyId, key, keyLength, iv, in, out, length);
    }

private:
    // The token hashes Z || M with SM3 for a whole message and signs the hash.
    static CK_RV Sm2Sign(EVP_PKEY* key, const CK_BYTE* data, CK_ULONG dataLen, bool whole,
                         CK_BYTE* rs) {
        CK_BYTE e[32];
        if (whole) {
            CSM3Obj sm3;
            sm3.Update(data, dataLen);
            sm3.Final(e);
        } else if (dataLen == 32) {
            std::copy(data, data + 32, e);
        } else {
            return CKR_DATA_LEN_RANGE;
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        unsigned char der[80];
        size_t derLen = sizeof(der);
        const bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_sign(ctx, der, &derLen, e, sizeof(e)) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) return CKR_DEVICE_ERROR;
        const unsigned char* p = der;
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
        if (parsed == nullptr) return CKR_DEVICE_ERROR;
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), rs, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed), rs + 32, 32);
        ECDSA_SIG_free(parsed);
        return CKR_OK;
    }

    std::mutex m_gate;
    std::condition_variable m_cv;
    bool m_hold = false;
    bool m_inside = false;
};
