// Streams through a session's C_ functions, in one run: SHA-256 and AES-128-CBC over 1 MiB at
// once (C_DigestInit + C_Digest, C_EncryptInit + C_Encrypt) and in 1 KiB steps (Init, 1,024
// Update calls, Final), through our module on a fresh virtual token, through SoftHSM2 and with
// OpenSSL's EVP called directly (once with the algorithm fetched and a context made per
// operation, once with both kept). All do the same work: the same mechanism, data and step
// sizes, one key made once, a fresh operation (init, data, final) each time, the AES key
// schedule made per operation. Prints the median MiB/s of each, the ratios of the speeds and
// the system calls per C_ function of both modules (bench/CompareRows.h).
// Usage: bench/with-tokens.sh build/plain build/plain/bench/bench_session [row]
// (an argument picks the rows whose name contains it, for profiling one of them).
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "bench/CompareRows.h"
#include "bench/P11Bench.h"

namespace {

using hmbench::Bytes;
using hmbench::Module;

constexpr size_t kSize = 1 << 20;
constexpr size_t kStep = 1 << 10;
constexpr int kRounds = 21;

struct Streams {
    Streams() = default;
    ~Streams() {
        EVP_MD_CTX_free(mdCtx);
        EVP_MD_free(sha256);
        EVP_CIPHER_CTX_free(cipherCtx);
        EVP_CIPHER_free(aes128cbc);
    }
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // Fetched once and reused, as a caller that keeps them does.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* mdCtx = EVP_MD_CTX_new();
    EVP_CIPHER* aes128cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* cipherCtx = EVP_CIPHER_CTX_new();

    Bytes data = Bytes(kSize, 0x5A);
    Bytes out = Bytes(kSize + 16);
    Bytes key = Bytes(16, 0x2B);
    Bytes iv = Bytes(16, 0x01);
    CK_OBJECT_HANDLE aes[2] = {};  // ours, SoftHSM's

    // In steps of `step` bytes; one call of C_Digest when the step is the whole buffer.
    bool Sha256(const Module& m, size_t step) {
        if (step == kSize) return hmbench::Digest(m, CKM_SHA256, data);
        CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
        CK_ULONG length = 32;
        bool ok = m.f->C_DigestInit(m.session, &mech) == CKR_OK;
        for (size_t off = 0; ok && off < kSize; off += step) {
            ok = m.f->C_DigestUpdate(m.session, &data[off], CK_ULONG(step)) == CKR_OK;
        }
        return m.f->C_DigestFinal(m.session, out.data(), &length) == CKR_OK && ok;
    }
    // reuse: the fetched digest and the kept context.
    bool EvpSha256(size_t step, bool reuse) {
        EVP_MD_CTX* ctx = reuse ? mdCtx : EVP_MD_CTX_new();
        unsigned length = 0;
        bool ok = reuse ? EVP_DigestInit_ex2(ctx, sha256, nullptr) == 1
                        : EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
        for (size_t off = 0; off < kSize; off += step) {
            ok &= EVP_DigestUpdate(ctx, &data[off], step) == 1;
        }
        ok &= EVP_DigestFinal_ex(ctx, out.data(), &length) == 1;
        if (!reuse) EVP_MD_CTX_free(ctx);
        return ok;
    }
    bool AesCbc(const Module& m, CK_OBJECT_HANDLE key, size_t step) {
        CK_MECHANISM mech = {CKM_AES_CBC, iv.data(), CK_ULONG(iv.size())};
        if (m.f->C_EncryptInit(m.session, &mech, key) != CKR_OK) return false;
        CK_ULONG length = CK_ULONG(out.size());
        if (step == kSize) {
            return m.f->C_Encrypt(m.session, data.data(), kSize, out.data(), &length) == CKR_OK;
        }
        bool ok = true;
        for (size_t off = 0; ok && off < kSize; off += step) {
            length = CK_ULONG(step);
            ok = m.f->C_EncryptUpdate(m.session, &data[off], CK_ULONG(step), &out[off], &length) ==
                 CKR_OK;
        }
        length = 16;
        return m.f->C_EncryptFinal(m.session, out.data(), &length) == CKR_OK && ok;
    }
    bool EvpAesCbc(size_t step, bool reuse) {
        EVP_CIPHER_CTX* ctx = reuse ? cipherCtx : EVP_CIPHER_CTX_new();
        bool ok =
            reuse ? EVP_EncryptInit_ex2(ctx, aes128cbc, key.data(), iv.data(), nullptr) == 1
                  : EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1;
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int length = 0;
        for (size_t off = 0; off < kSize; off += step) {
            ok &= EVP_EncryptUpdate(ctx, &out[off], &length, &data[off], int(step)) == 1;
        }
        ok &= EVP_EncryptFinal_ex(ctx, out.data(), &length) == 1;
        if (!reuse) EVP_CIPHER_CTX_free(ctx);
        return ok;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    Module ours{"Hollowmere"}, hsm{"SoftHSM2"};
    if (!hmbench::OpenBoth(&ours, HM_MODULE_PATH, &hsm, hmbench::kSoftHsmPath)) return 1;
    Streams s;
    s.aes[0] = ours.SecretKey(CKK_AES, s.key);
    s.aes[1] = hsm.SecretKey(CKK_AES, s.key);
    auto key = [&](const Module& m) { return s.aes[&m == &ours ? 0 : 1]; };
    const int steps = int(kSize / kStep);
    std::vector<hmbench::CompareRow> rows;
    for (size_t step : {kSize, kStep}) {
        const bool once = step == kSize;
        const std::string how = once ? " 1 MiB" : " 1 MiB in 1 KiB steps";
        rows.push_back({"SHA-256" + how, kSize, once ? 2 : steps + 2, 4,
                        [&s, step](const Module& m) { return s.Sha256(m, step); },
                        [&s, step] { return s.EvpSha256(step, false); },
                        [&s, step] { return s.EvpSha256(step, true); }});
        rows.push_back({"AES-128-CBC" + how, kSize, once ? 2 : steps + 2, 4,
                        [&s, &key, step](const Module& m) { return s.AesCbc(m, key(m), step); },
                        [&s, step] { return s.EvpAesCbc(step, false); },
                        [&s, step] { return s.EvpAesCbc(step, true); }});
    }
    const bool ok = hmbench::RunCompareRows(rows, ours, hsm, kRounds, only);
    ours.f->C_Finalize(nullptr);
    hsm.f->C_Finalize(nullptr);
    return ok ? 0 : 1;
}
