// What the benchmarks that call PKCS#11 modules through their C_ functions share: a module
// loaded as a client loads it, SoftHSM2's token made ready, a logged-in session, and the
// session objects the rows work with (an RSA-2048 public key with a signature to check, AES
// and triple-DES keys, a data object). Our module runs on a fresh virtual token, SoftHSM2 on an
// empty token folder (bench/with-tokens.sh sets both up).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/UserSession.h"

namespace hmbench {

using Bytes = std::vector<CK_BYTE>;

constexpr const char* kSoftHsmPath = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSoftHsmUserPin = "1234";
constexpr const char* kSoftHsmSoPin = "5678";

// Told of each call that Ok() finds failed, when set: a benchmark whose calls run in forked
// children keeps the first one to send it back to the parent.
inline void (*gFailedCall)(const char* what, CK_RV rv) = nullptr;

inline bool Ok(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        std::fprintf(stderr, "%s failed: 0x%lx\n", what, rv);
        if (gFailedCall != nullptr) gFailedCall(what, rv);
    }
    return rv == CKR_OK;
}

// SoftHSM's first slot becomes a token whose user PIN is kSoftHsmUserPin; it then shows no
// object, like the fresh virtual token.
inline bool PrepareSoftHsm(CK_FUNCTION_LIST* f) {
    CK_SLOT_ID all[4];
    CK_ULONG count = 4;
    if (!Ok(f->C_GetSlotList(CK_FALSE, all, &count), "C_GetSlotList") || count == 0) return false;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "bench", 5);
    const CK_ULONG soLength = CK_ULONG(std::strlen(kSoftHsmSoPin));
    if (!Ok(f->C_InitToken(all[0], (CK_UTF8CHAR_PTR)kSoftHsmSoPin, soLength, label),
            "C_InitToken")) {
        return false;
    }
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    if (!Ok(hmtest::FirstTokenSlot(f, &slot), "C_GetSlotList") ||
        !Ok(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            "C_OpenSession")) {
        return false;
    }
    const bool ok =
        Ok(f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)kSoftHsmSoPin, soLength), "C_Login SO") &&
        Ok(f->C_InitPIN(s, (CK_UTF8CHAR_PTR)kSoftHsmUserPin, CK_ULONG(std::strlen(kSoftHsmUserPin))),
           "C_InitPIN");
    f->C_CloseSession(s);
    return ok;
}

// One module as a benchmark drives it: its functions, its first slot with a token and a
// read-write session logged in as the user.
struct Module {
    const char* name = "";
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;

    // Loads and initialises the module; softHsm: first make its token.
    bool Load(const char* path, bool softHsm) {
        f = hmtest::LoadModule(path);
        if (f == nullptr) {
            std::fprintf(stderr, "%s: cannot load or initialise %s\n", name, path);
            return false;
        }
        return !softHsm || PrepareSoftHsm(f);
    }

    // The session, logged in with the user PIN (a login the process already holds counts).
    bool OpenUser(const char* pin) {
        session = hmtest::OpenUserSession(f, pin);
        if (session == 0) std::fprintf(stderr, "%s: no logged-in session\n", name);
        return session != 0 && Ok(hmtest::FirstTokenSlot(f, &slot), "C_GetSlotList");
    }

    CK_OBJECT_HANDLE Create(CK_ATTRIBUTE* tmpl, CK_ULONG count, const char* what) const {
        CK_OBJECT_HANDLE h = 0;
        return Ok(f->C_CreateObject(session, tmpl, count, &h), what) ? h : 0;
    }

    // A session secret key (CKK_AES, CKK_DES3) for encryption and decryption.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value) const {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},
                            {CKA_VALUE, (void*)value.data(), CK_ULONG(value.size())}};
        return Create(t, 6, "C_CreateObject secret key");
    }

    // A session data object with a 16-byte value.
    CK_OBJECT_HANDLE DataObject(const std::string& label) const {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        CK_BYTE value[16] = {};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, (void*)label.data(), CK_ULONG(label.size())},
                            {CKA_VALUE, value, sizeof value}};
        return Create(t, 5, "C_CreateObject data");
    }
};

// Our module and SoftHSM2 loaded, SoftHSM's token made, each with a session logged in as the
// user; false, with a hint, when a step failed.
inline bool OpenBoth(Module* ours, const char* oursPath, Module* hsm, const char* hsmPath) {
    if (ours->Load(oursPath, false) && hsm->Load(hsmPath, true) &&
        ours->OpenUser(hmtest::TestUserPin().c_str()) && hsm->OpenUser(kSoftHsmUserPin)) {
        return true;
    }
    std::fprintf(stderr, "run it beside the tokens: bench/with-tokens.sh <build folder> "
                         "<program> ...\n");
    return false;
}

// An RSA-2048 key made by OpenSSL and a CKM_SHA256_RSA_PKCS signature of a 100-byte message;
// the public half goes into a module as a session object.
struct RsaFixture {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    Bytes n, e, message = Bytes(100, 0x5A), signature;

    RsaFixture() {
        n = hmtest::KeyParam(key, OSSL_PKEY_PARAM_RSA_N, 256);
        e = hmtest::KeyParam(key, OSSL_PKEY_PARAM_RSA_E, 3);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 256;
        signature.resize(length);
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
    }
    ~RsaFixture() { EVP_PKEY_free(key); }
    RsaFixture(const RsaFixture&) = delete;
    RsaFixture& operator=(const RsaFixture&) = delete;

    CK_OBJECT_HANDLE Import(const Module& m) const {
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_LABEL, (void*)"bench-rsa", 9},
                            {CKA_MODULUS, (void*)n.data(), CK_ULONG(n.size())},
                            {CKA_PUBLIC_EXPONENT, (void*)e.data(), CK_ULONG(e.size())}};
        return m.Create(t, 7, "C_CreateObject RSA public key");
    }

    // C_VerifyInit + C_Verify with the public key object; false unless both succeed.
    bool Verify(const Module& m, CK_OBJECT_HANDLE pub) const {
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        return m.f->C_VerifyInit(m.session, &mech, pub) == CKR_OK &&
               m.f->C_Verify(m.session, (CK_BYTE_PTR)message.data(), CK_ULONG(message.size()),
                             (CK_BYTE_PTR)signature.data(), CK_ULONG(signature.size())) == CKR_OK;
    }

    // The same check with OpenSSL's EVP and a fresh context.
    bool EvpVerify() const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        const bool ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                         message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
};

// C_DigestInit + C_Digest of `data` with `mechanism`; false unless both succeed.
inline bool Digest(const Module& m, CK_MECHANISM_TYPE mechanism, const Bytes& data) {
    CK_MECHANISM mech = {mechanism, nullptr, 0};
    CK_BYTE out[64];
    CK_ULONG length = sizeof out;
    return m.f->C_DigestInit(m.session, &mech) == CKR_OK &&
           m.f->C_Digest(m.session, (CK_BYTE_PTR)data.data(), CK_ULONG(data.size()), out,
                         &length) == CKR_OK;
}

}  // namespace hmbench
