// Throughput of the software cryptography through the module's objects against a direct call
// of the library the object runs on, over the same 1 MiB buffer in one run: OpenSSL's EVP for
// SHA, AES and RSA verification, mbed TLS for triple DES. Prints the median MiB/s (op/s for
// RSA) of both and their ratio.
#include <mbedtls/des.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "bench/BestTime.h"
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "crypto/CDigestObj.h"

namespace {

constexpr size_t kSize = 1 << 20;
constexpr int kRounds = 21;

std::pair<double, double> Best(int rounds, const std::function<void()>& ours,
                               const std::function<void()>& direct) {
    return hmbench::Median(rounds, ours, direct);
}

void Report(const char* name, const char* library, std::pair<double, double> t) {
    const double ours = t.first, direct = t.second;
    const double mib = double(kSize) / (1 << 20);
    std::printf("%-12s objects %8.1f MiB/s   %-8s %8.1f MiB/s   objects/%s %.3f\n", name,
                mib / ours, library, mib / direct, library, direct / ours);
}

void EvpDigest(const EVP_MD* md, const std::vector<CK_BYTE>& data, CK_BYTE* out) {
    EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr);
}

template <typename Key>
void LoadKey(Key& key, const std::vector<CK_BYTE>& value, CK_MECHANISM_TYPE mech, CK_BYTE* iv,
             CK_ULONG ivLen) {
    key.InitDefaultAttrs();
    CK_ATTRIBUTE attr = {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), CK_ULONG(value.size())};
    key.ApplyTemplate(&attr, 1);
    CK_MECHANISM m = {mech, iv, ivLen};
    key.UpdateInternalKey(&m);
}

std::vector<CK_BYTE> Param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::vector<CK_BYTE> out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// CKM_SHA256_RSA_PKCS verification as a session runs it on a software public key object (hash,
// DigestInfo, the key's PKCS#1 check) against EVP_DigestVerify with a fresh context.
void RsaVerify() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    std::vector<CK_BYTE> n = Param(pkey, OSSL_PKEY_PARAM_RSA_N);
    std::vector<CK_BYTE> e = Param(pkey, OSSL_PKEY_PARAM_RSA_E);
    const std::vector<CK_BYTE> msg(64, 0x33);
    std::vector<CK_BYTE> sig(256);
    size_t sigLen = sig.size();
    EVP_MD_CTX* signCtx = EVP_MD_CTX_new();
    EVP_DigestSignInit(signCtx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(signCtx, sig.data(), &sigLen, msg.data(), msg.size());
    EVP_MD_CTX_free(signCtx);

    CP11Obj_RSAPubKey pub(0);
    pub.InitDefaultAttrs();
    CK_ATTRIBUTE tmpl[] = {{CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                           {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
    pub.ApplyTemplate(tmpl, 2);
    static const CK_BYTE kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    bool allOk = true;
    auto ours = std::function<void()>([&] {
        CK_BYTE info[sizeof(kPrefix) + 32];
        std::copy(kPrefix, kPrefix + sizeof(kPrefix), info);
        CSHA256Obj digest;
        digest.Init();
        digest.Update(msg.data(), CK_ULONG(msg.size()));
        digest.Final(info + sizeof(kPrefix));
        allOk &= pub.Verify_Pad_PKCS(sig.data(), CK_ULONG(sigLen), info, sizeof(info)) == CKR_OK;
    });
    auto direct = std::function<void()>([&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        allOk &= EVP_DigestVerify(ctx, sig.data(), sigLen, msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(ctx);
    });
    const auto t = hmbench::Median(kRounds, ours, direct, 200);
    std::printf("%-12s objects %8.0f op/s    %-8s %8.0f op/s    objects/%s %.3f%s\n",
                "RSA-2048 verify", 1 / t.first, "OpenSSL", 1 / t.second, "OpenSSL",
                t.second / t.first, allOk ? "" : "   (a verification failed)");
    EVP_PKEY_free(pkey);
}

}  // namespace

int main() {
    std::vector<CK_BYTE> data(kSize), out(kSize);
    for (size_t i = 0; i < kSize; ++i) data[i] = CK_BYTE(i * 131 + 7);
    CK_BYTE digest[64];
    std::printf("1 MiB per round, median of %d rounds\n", kRounds);

    {
        CSHA1Obj obj;
        auto ours = std::function<void()>([&] {
            obj.Init();
            obj.Update(data.data(), kSize);
            obj.Final(digest);
        });
        auto direct = std::function<void()>([&] { EvpDigest(EVP_sha1(), data, digest); });
        Report("SHA-1", "OpenSSL", Best(kRounds, ours, direct));
    }
    {
        CSHA256Obj obj;
        auto ours = std::function<void()>([&] {
            obj.Init();
            obj.Update(data.data(), kSize);
            obj.Final(digest);
        });
        auto direct = std::function<void()>([&] { EvpDigest(EVP_sha256(), data, digest); });
        Report("SHA-256", "OpenSSL", Best(kRounds, ours, direct));
    }
    {
        std::vector<CK_BYTE> key(16, 0x2B);
        CK_BYTE iv[16] = {0};
        CAESKeyObj obj(0);
        LoadKey(obj, key, CKM_AES_CBC, iv, 16);
        auto ours = std::function<void()>([&] {
            CK_BYTE chain[16] = {0};
            obj.cbc_Encrypt(data.data(), out.data(), kSize, chain);
        });
        // Like the object: the key schedule is made once, each round sets a fresh IV.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        auto direct = std::function<void()>([&] {
            unsigned char chain[16] = {0};
            int len = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, chain);
            EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), int(kSize));
        });
        Report("AES-128-CBC", "OpenSSL", Best(kRounds, ours, direct));
        // The same stream in 1 KiB steps, as a session's C_EncryptUpdate calls run it.
        constexpr size_t kStep = 1 << 10;
        auto oursSteps = std::function<void()>([&] {
            CK_BYTE chain[16] = {0};
            for (size_t off = 0; off < kSize; off += kStep) {
                obj.cbc_Encrypt(&data[off], &out[off], kStep, chain);
            }
        });
        auto directSteps = std::function<void()>([&] {
            unsigned char chain[16] = {0};
            int len = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, chain);
            for (size_t off = 0; off < kSize; off += kStep) {
                EVP_EncryptUpdate(ctx, &out[off], &len, &data[off], int(kStep));
            }
        });
        Report("AES 1K steps", "OpenSSL", Best(kRounds, oursSteps, directSteps));
        EVP_CIPHER_CTX_free(ctx);
    }
    {
        std::vector<CK_BYTE> key(24);
        for (size_t i = 0; i < key.size(); ++i) key[i] = CK_BYTE(0x10 + i);
        C3DESKeyObj obj(0);
        LoadKey(obj, key, CKM_DES3_CBC, nullptr, 0);
        auto ours = std::function<void()>([&] {
            CK_BYTE chain[8] = {0};
            obj.cbc_Encrypt(data.data(), out.data(), kSize, chain);
        });
        mbedtls_des3_context ctx;
        mbedtls_des3_init(&ctx);
        mbedtls_des3_set3key_enc(&ctx, key.data());
        auto direct = std::function<void()>([&] {
            unsigned char chain[8] = {0};
            mbedtls_des3_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, kSize, chain, data.data(),
                                   out.data());
        });
        Report("3DES-CBC", "mbed TLS", Best(kRounds, ours, direct));
        mbedtls_des3_free(&ctx);
    }
    RsaVerify();
    return 0;
}
