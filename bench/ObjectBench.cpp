// One call's work on each kind of software object, through the C_ functions in one run: SHA-1
// and SHA-256 of 64 bytes, AES-128-CBC encryption and decryption and triple-DES-CBC encryption
// of 1 KiB with a session key, and RSA-2048 verification (CKM_SHA256_RSA_PKCS) with a public key
// object; through our module on a fresh virtual token, through SoftHSM2 and with OpenSSL's EVP
// doing the same work, once with the algorithm fetched and a context made per operation and
// once with both kept (the key schedule made per operation either way, as C_EncryptInit makes
// it). Prints the median operations per second of each, the ratios of the speeds and the
// system calls per C_ function of both modules (bench/CompareRows.h), with the goal for ours:
// these calls work on this process's objects only, so they make the log's system calls (the
// echo and the append) and take no process lock.
// Usage: bench/with-tokens.sh build/plain build/plain/bench/bench_objects [row]
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "bench/CompareRows.h"
#include "bench/P11Bench.h"

namespace {

using hmbench::Bytes;
using hmbench::Module;

constexpr int kRounds = 21;

// One cipher: its mechanism, key and IV, and the key object in each module.
struct Cipher {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    const EVP_CIPHER* evp;
    Bytes key, iv;
    CK_OBJECT_HANDLE handle[2] = {};  // ours, SoftHSM's

    bool Run(const Module& m, int which, bool encrypt, const Bytes& in, Bytes* out) const {
        CK_MECHANISM mech = {mechanism, (void*)iv.data(), CK_ULONG(iv.size())};
        CK_ULONG length = CK_ULONG(out->size());
        if (encrypt) {
            return m.f->C_EncryptInit(m.session, &mech, handle[which]) == CKR_OK &&
                   m.f->C_Encrypt(m.session, (CK_BYTE_PTR)in.data(), CK_ULONG(in.size()),
                                  out->data(), &length) == CKR_OK;
        }
        return m.f->C_DecryptInit(m.session, &mech, handle[which]) == CKR_OK &&
               m.f->C_Decrypt(m.session, (CK_BYTE_PTR)in.data(), CK_ULONG(in.size()), out->data(),
                              &length) == CKR_OK;
    }
    // With the fetched cipher and a context kept across operations.
    bool EvpReused(bool encrypt, const Bytes& in, Bytes* out) {
        if (fetched == nullptr) fetched = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(evp), nullptr);
        if (ctx == nullptr) ctx = EVP_CIPHER_CTX_new();
        int length = 0;
        return EVP_CipherInit_ex2(ctx, fetched, key.data(), iv.data(), encrypt, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
               EVP_CipherUpdate(ctx, out->data(), &length, in.data(), int(in.size())) == 1 &&
               EVP_CipherFinal_ex(ctx, out->data() + length, &length) == 1;
    }
    ~Cipher() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(fetched);
    }
    EVP_CIPHER* fetched = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    bool Evp(bool encrypt, const Bytes& in, Bytes* out) const {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int length = 0;
        bool ok = EVP_CipherInit_ex(ctx, evp, nullptr, key.data(), iv.data(), encrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out->data(), &length, in.data(), int(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out->data() + length, &length) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }
};

bool EvpDigest(const EVP_MD* md, const Bytes& data) {
    CK_BYTE out[64];
    return EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr) == 1;
}

// A digest as a caller that keeps the fetched algorithm and its context does it.
class ReusedDigest {
public:
    explicit ReusedDigest(const char* name)
        : m_md(EVP_MD_fetch(nullptr, name, nullptr)), m_ctx(EVP_MD_CTX_new()) {}
    ~ReusedDigest() {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md);
    }
    ReusedDigest(const ReusedDigest&) = delete;
    ReusedDigest& operator=(const ReusedDigest&) = delete;
    bool Run(const Bytes& data) {
        CK_BYTE out[64];
        unsigned length = 0;
        return EVP_DigestInit_ex2(m_ctx, m_md, nullptr) == 1 &&
               EVP_DigestUpdate(m_ctx, data.data(), data.size()) == 1 &&
               EVP_DigestFinal_ex(m_ctx, out, &length) == 1;
    }

private:
    EVP_MD* m_md;
    EVP_MD_CTX* m_ctx;
};

// The RSA check as a caller that keeps the fetched digest and its context does it.
class ReusedVerify {
public:
    explicit ReusedVerify(const hmbench::RsaFixture& rsa)
        : m_rsa(rsa), m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_ctx(EVP_MD_CTX_new()) {}
    ~ReusedVerify() {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md);
    }
    ReusedVerify(const ReusedVerify&) = delete;
    ReusedVerify& operator=(const ReusedVerify&) = delete;
    bool Run() {
        EVP_MD_CTX_reset(m_ctx);
        return EVP_DigestVerifyInit(m_ctx, nullptr, m_md, nullptr, m_rsa.key) == 1 &&
               EVP_DigestVerify(m_ctx, m_rsa.signature.data(), m_rsa.signature.size(),
                                m_rsa.message.data(), m_rsa.message.size()) == 1;
    }

private:
    const hmbench::RsaFixture& m_rsa;
    EVP_MD* m_md;
    EVP_MD_CTX* m_ctx;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    Module ours{"Hollowmere"}, hsm{"SoftHSM2"};
    if (!hmbench::OpenBoth(&ours, HM_MODULE_PATH, &hsm, hmbench::kSoftHsmPath)) return 1;
    const Module* modules[2] = {&ours, &hsm};
    auto which = [&](const Module& m) { return &m == &ours ? 0 : 1; };
    const Bytes small(64, 0x33), kib(1024, 0x5A);
    Bytes out(1024 + 16);
    Bytes des3Key(24);
    for (size_t i = 0; i < des3Key.size(); ++i) des3Key[i] = CK_BYTE(0x10 + i);
    Cipher aes{CKM_AES_CBC, CKK_AES, EVP_aes_128_cbc(), Bytes(16, 0x2B), Bytes(16, 0x01)};
    Cipher des3{CKM_DES3_CBC, CKK_DES3, EVP_des_ede3_cbc(), des3Key, Bytes(8, 0x01)};
    hmbench::RsaFixture rsa;
    CK_OBJECT_HANDLE rsaKey[2] = {};
    for (int i = 0; i < 2; ++i) {
        aes.handle[i] = modules[i]->SecretKey(CKK_AES, aes.key);
        des3.handle[i] = modules[i]->SecretKey(CKK_DES3, des3.key);
        rsaKey[i] = rsa.Import(*modules[i]);
    }
    const hmbench::SyscallGoal* goal = &hmbench::kLogOnly;
    ReusedDigest sha1("SHA1"), sha256("SHA256");
    ReusedVerify verify(rsa);
    std::vector<hmbench::CompareRow> rows = {
        {"C_Digest SHA-1 64 B", 0, 2, 2000,
         [&](const Module& m) { return hmbench::Digest(m, CKM_SHA_1, small); },
         [&] { return EvpDigest(EVP_sha1(), small); }, [&] { return sha1.Run(small); }, goal},
        {"C_Digest SHA-256 64 B", 0, 2, 2000,
         [&](const Module& m) { return hmbench::Digest(m, CKM_SHA256, small); },
         [&] { return EvpDigest(EVP_sha256(), small); }, [&] { return sha256.Run(small); },
         goal},
        {"C_Encrypt AES-128-CBC 1 KiB", 0, 2, 2000,
         [&](const Module& m) { return aes.Run(m, which(m), true, kib, &out); },
         [&] { return aes.Evp(true, kib, &out); }, [&] { return aes.EvpReused(true, kib, &out); },
         goal},
        {"C_Decrypt AES-128-CBC 1 KiB", 0, 2, 2000,
         [&](const Module& m) { return aes.Run(m, which(m), false, kib, &out); },
         [&] { return aes.Evp(false, kib, &out); },
         [&] { return aes.EvpReused(false, kib, &out); }, goal},
        {"C_Encrypt 3DES-CBC 1 KiB", 0, 2, 500,
         [&](const Module& m) { return des3.Run(m, which(m), true, kib, &out); },
         [&] { return des3.Evp(true, kib, &out); },
         [&] { return des3.EvpReused(true, kib, &out); }, goal},
        {"C_Verify RSA-2048 public key object", 0, 2, 200,
         [&](const Module& m) { return rsa.Verify(m, rsaKey[which(m)]); },
         [&] { return rsa.EvpVerify(); }, [&] { return verify.Run(); }, goal},
    };
    const bool ok = hmbench::RunCompareRows(rows, ours, hsm, kRounds, only);
    ours.f->C_Finalize(nullptr);
    hsm.f->C_Finalize(nullptr);
    return ok ? 0 : 1;
}
