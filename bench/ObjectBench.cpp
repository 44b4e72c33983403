// Throughput of the software cryptography through the module's objects against a direct call
// of the library the object runs on, over the same 1 MiB buffer in one run: OpenSSL's EVP for
// SHA and AES, mbed TLS for triple DES. Prints the median MiB/s of both and their ratio.
#include <mbedtls/des.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "bench/BestTime.h"
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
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
    return 0;
}
