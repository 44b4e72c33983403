// Software mechanisms through a session against OpenSSL 3's EVP called directly, in one run:
// SHA-256 and AES-128-CBC over 1 MiB at once and in 1 KiB steps, and RSA-2048 verification.
// Both sides do the same work: the same mechanism, data and step sizes, one key made once and
// used for every operation, and a fresh operation (init, data, final) per repeat. Prints the
// median and the best throughput of both and ours/OpenSSL for each (the goal is at least 0.9
// for 1 MiB, 1 KiB AES steps and RSA verification). The session's VerifyInit writes one log
// record per verification; see RsaVerify for how that record is written in each of its rows.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "object/CAESKeyObj.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "p11/VZCSP11Env.h"
#include "runtime/LogHoldScope.h"
#include "session/CP11SessionManager.h"
#include "slot/CSlot.h"
#include "tests/common/FakeToken.h"
#include "tests/common/SlotTestPeer.h"

namespace {

constexpr size_t kSize = 1 << 20;
constexpr size_t kStep = 1 << 10;
constexpr int kRounds = 21;
constexpr CK_SLOT_ID kSlot = 1;
using Bytes = std::vector<CK_BYTE>;

// Seconds per call of both in interleaved rounds: medians, then best times.
struct Times {
    std::pair<double, double> median, best;
};

Times Best(const std::function<void()>& ours, const std::function<void()>& direct, int repeat) {
    const auto t = hmbench::Rounds(kRounds, ours, direct, repeat);
    return {{hmbench::MedianOf(t.first), hmbench::MedianOf(t.second)},
            {*std::min_element(t.first.begin(), t.first.end()),
             *std::min_element(t.second.begin(), t.second.end())}};
}

void ReportBytes(const char* name, const Times& t) {
    const double mib = double(kSize) / (1 << 20);
    const std::pair<const char*, std::pair<double, double>> kinds[] = {{"median", t.median},
                                                                         {"min", t.best}};
    for (const auto& [kind, p] : kinds) {
        std::printf("%-28s %-6s session %9.1f MiB/s   OpenSSL %9.1f MiB/s   "
                    "session/OpenSSL %.3f\n",
                    name, kind, mib / p.first, mib / p.second, p.second / p.first);
    }
}

void ReportOps(const char* name, const Times& t) {
    const std::pair<const char*, std::pair<double, double>> kinds[] = {{"median", t.median},
                                                                         {"min", t.best}};
    for (const auto& [kind, p] : kinds) {
        std::printf("%-28s %-6s session %9.0f op/s    OpenSSL %9.0f op/s    "
                    "session/OpenSSL %.3f\n",
                    name, kind, 1 / p.first, 1 / p.second, p.second / p.first);
    }
}

void Check(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "bench: %s failed\n", what);
}

struct Bench {
    FakeToken token;
    CSlot* slot = nullptr;
    std::unique_ptr<CP11SessionManager> manager;
    std::shared_ptr<CP11Session> session;
    Bytes data = Bytes(kSize, 0x5A);
    Bytes out = Bytes(kSize + 16);
    Bytes key = Bytes(16, 0x2B);
    Bytes iv = Bytes(16, 0x01);
    CK_OBJECT_HANDLE aes = 0x10;

    Bench() {
        CSlotManager* slots = VZCSP11Env::GetInstance()->GetSlotManager();
        auto owned = std::make_unique<CSlot>(kSlot, CSlot::BorrowedParts{&token, nullptr, CSlot::LOGIN_USER});
        slot = owned.get();
        slots->AttachSlot(std::move(owned));
        manager = std::make_unique<CP11SessionManager>(slots);
        CK_SESSION_HANDLE h;
        manager->CreateSession(kSlot, CKF_SERIAL_SESSION, &h);
        session = manager->GetSession(h);
        auto aesKey = std::make_unique<CAESKeyObj>(kSlot);
        aesKey->InitDefaultAttrs();
        CK_ATTRIBUTE value = {CKA_VALUE, key.data(), CK_ULONG(key.size())};
        aesKey->ApplyTemplate(&value, 1);
        SlotTestPeer::AddObject(*slot, aes, aesKey.release());
    }

    void Sha256(size_t step) {
        CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
        CK_ULONG len = 32;
        session->DigestInit(&mech);
        for (size_t off = 0; off < kSize; off += step) session->DigestUpdate(&data[off], step);
        Check(session->DigestFinal(out.data(), &len) == CKR_OK, "digest");
    }
    void EvpSha256(size_t step) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned len = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (size_t off = 0; off < kSize; off += step) EVP_DigestUpdate(ctx, &data[off], step);
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        EVP_MD_CTX_free(ctx);
    }
    void AesCbc(size_t step) {
        CK_MECHANISM mech = {CKM_AES_CBC, iv.data(), 16};
        session->EncryptInit(*slot, &mech, aes);
        if (step == kSize) {
            CK_ULONG len = CK_ULONG(out.size());
            Check(session->Encrypt(*slot, data.data(), kSize, out.data(), &len) == CKR_OK,
                  "encrypt");
            return;
        }
        for (size_t off = 0; off < kSize; off += step) {
            CK_ULONG len = CK_ULONG(step);
            session->EncryptUpdate(*slot, &data[off], step, &out[off], &len);
        }
        CK_ULONG len = 16;
        Check(session->EncryptFinal(*slot, out.data(), &len) == CKR_OK, "encrypt final");
    }
    void EvpAesCbc(size_t step) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        for (size_t off = 0; off < kSize; off += step) {
            EVP_EncryptUpdate(ctx, &out[off], &len, &data[off], int(step));
        }
        EVP_EncryptFinal_ex(ctx, out.data(), &len);
        EVP_CIPHER_CTX_free(ctx);
    }
};

Bytes Param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

void RsaVerify(Bench& b) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    Bytes n = Param(pkey, OSSL_PKEY_PARAM_RSA_N), e = Param(pkey, OSSL_PKEY_PARAM_RSA_E);
    const Bytes msg(64, 0x33);
    Bytes sig(256);
    size_t sigLen = sig.size();
    EVP_MD_CTX* signCtx = EVP_MD_CTX_new();
    EVP_DigestSignInit(signCtx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(signCtx, sig.data(), &sigLen, msg.data(), msg.size());
    EVP_MD_CTX_free(signCtx);

    auto pub = std::make_unique<CP11Obj_RSAPubKey>(kSlot);
    pub->InitDefaultAttrs();
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &no, 1},
                           {CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                           {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
    pub->ApplyTemplate(tmpl, 3);
    const CK_OBJECT_HANDLE h = 0x20;
    SlotTestPeer::AddObject(*b.slot, h, pub.release());
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    auto session = [&] {
        b.session->VerifyInit(*b.slot, &mech, h);
        Check(b.session->Verify(*b.slot, msg.data(), msg.size(), sig.data(), sigLen) == CKR_OK,
              "verify");
    };
    auto direct = [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        Check(EVP_DigestVerify(ctx, sig.data(), sigLen, msg.data(), msg.size()) == 1, "evp");
        EVP_MD_CTX_free(ctx);
    };
    // Through the module, VerifyInit's record goes out in one batch with the records its call
    // writes anyway ("CSlot::Lock", "CSlot::Unlock"): what the mechanism adds there is the
    // record's text, not system calls. The first row holds the records of each timed round of
    // kOps verifications and writes them when the round ends, inside the timing. The second
    // writes each record alone, as a record made outside any call is written: a path check, the
    // file write and the echo, three system calls.
    constexpr int kOps = 200;
    auto round = [](std::function<void()> work, bool hold) {
        return [work, hold] {
            std::optional<LogHoldScope> scope;
            if (hold) scope.emplace();
            for (int i = 0; i < kOps; ++i) work();
        };
    };
    auto perOp = [](Times t) {
        for (auto* p : {&t.median, &t.best}) *p = {p->first / kOps, p->second / kOps};
        return t;
    };
    ReportOps("RSA-2048 verify", perOp(Best(round(session, true), round(direct, false), 1)));
    ReportOps("RSA-2048 verify, lone record",
              perOp(Best(round(session, false), round(direct, false), 1)));
    EVP_PKEY_free(pkey);
}

}  // namespace

// An argument picks the rows whose name contains it (for profiling one of them).
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* name) {
        return std::string(name).find(only) != std::string::npos;
    };
    Bench b;
    struct Row {
        const char* name;
        void (Bench::*ours)(size_t);
        void (Bench::*direct)(size_t);
        size_t step;
    };
    const Row rows[] = {
        {"SHA-256 1 MiB", &Bench::Sha256, &Bench::EvpSha256, kSize},
        {"SHA-256 1 KiB steps", &Bench::Sha256, &Bench::EvpSha256, kStep},
        {"AES-128-CBC 1 MiB", &Bench::AesCbc, &Bench::EvpAesCbc, kSize},
        {"AES-128-CBC 1 KiB steps", &Bench::AesCbc, &Bench::EvpAesCbc, kStep},
    };
    for (const Row& row : rows) {
        if (!wanted(row.name)) continue;
        ReportBytes(row.name, Best([&] { (b.*row.ours)(row.step); },
                                   [&] { (b.*row.direct)(row.step); }, 4));
    }
    if (wanted("RSA-2048 verify")) RsaVerify(b);
    return 0;
}
