// Throughput of the software cryptography through the module's objects against a direct
// mbed TLS call, over the same 1 MiB buffer in one run. Prints MiB/s for both and their ratio.
#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "bench/BestTime.h"
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "crypto/CDigestObj.h"

namespace {

using hmbench::Best;

constexpr size_t kSize = 1 << 20;
constexpr int kRounds = 15;

void Report(const char* name, std::pair<double, double> t) {
    const double ours = t.first, direct = t.second;
    const double mib = double(kSize) / (1 << 20);
    std::printf("%-12s objects %8.1f MiB/s   mbed TLS %8.1f MiB/s   objects/mbed TLS %.3f\n", name,
                mib / ours, mib / direct, direct / ours);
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
    std::printf("1 MiB per round, best of %d rounds\n", kRounds);

    {
        CSHA1Obj obj;
        auto ours = std::function<void()>([&] {
            obj.Init();
            obj.Update(data.data(), kSize);
            obj.Final(digest);
        });
        auto direct = std::function<void()>([&] { mbedtls_sha1_ret(data.data(), kSize, digest); });
        Report("SHA-1", Best(kRounds, ours, direct));
    }
    {
        CSHA256Obj obj;
        auto ours = std::function<void()>([&] {
            obj.Init();
            obj.Update(data.data(), kSize);
            obj.Final(digest);
        });
        auto direct =
            std::function<void()>([&] { mbedtls_sha256_ret(data.data(), kSize, digest, 0); });
        Report("SHA-256", Best(kRounds, ours, direct));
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
        mbedtls_aes_context ctx;
        mbedtls_aes_init(&ctx);
        mbedtls_aes_setkey_enc(&ctx, key.data(), 128);
        auto direct = std::function<void()>([&] {
            unsigned char chain[16] = {0};
            mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, kSize, chain, data.data(), out.data());
        });
        Report("AES-128-CBC", Best(kRounds, ours, direct));
        mbedtls_aes_free(&ctx);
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
        Report("3DES-CBC", Best(kRounds, ours, direct));
        mbedtls_des3_free(&ctx);
    }
    return 0;
}
