// Our module against SoftHSM2, both loaded through C_GetFunctionList in one run: per-call
// times and our/SoftHSM ratios for the slot list, the token information, session open and
// close, a three-attribute read, a search over 1,000 session objects, SHA-256 of 64 bytes and
// of 1 MiB, and a software RSA-2048 verification; and the log lines our module writes per call.
// Each row runs a warm-up round of each module, then rounds of ours and SoftHSM's in turn, so
// that a change of machine load touches both alike; it prints the best and the median round of
// each, the ratio of the medians, and the time the per-call goal allows: 5 x SoftHSM's median
// plus 3 us for each log line the call writes.
// Usage (run-module-bench.sh sets it up): hm_bench_module <libHollowmere.so> <libsofthsm2.so>
// [rounds, default 11]; HM_BENCH_ROW=<part of a row name> runs the matching rows only (for
// profiling one call).
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<CK_BYTE>;

struct Module {
    const char* name;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
};

bool Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) fprintf(stderr, "%s failed: 0x%lx\n", what, rv);
    return rv == CKR_OK;
}

bool Load(Module* m, const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    return get != nullptr && Check(get(&m->f), "C_GetFunctionList") &&
           Check(m->f->C_Initialize(nullptr), "C_Initialize");
}

// SoftHSM's first slot becomes a token with user PIN 1234; ours already has one.
bool PrepareSoftHsm(Module* m) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (!Check(m->f->C_GetSlotList(CK_FALSE, slots, &count), "GetSlotList") || count == 0) return false;
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    memcpy(label, "bench", 5);
    if (!Check(m->f->C_InitToken(slots[0], (CK_UTF8CHAR_PTR) "5678", 4, label), "InitToken")) return false;
    count = 4;
    m->f->C_GetSlotList(CK_TRUE, slots, &count);
    m->slot = slots[0];
    CK_SESSION_HANDLE s;
    m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    m->f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR) "5678", 4);
    bool ok = Check(m->f->C_InitPIN(s, (CK_UTF8CHAR_PTR) "1234", 4), "InitPIN");
    m->f->C_CloseSession(s);
    return ok;
}

bool OpenMain(Module* m, const char* pin) {
    if (m->slot == 0) {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (m->f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return false;
        m->slot = slots[0];
    }
    return Check(m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &m->session), "OpenSession") &&
           Check(m->f->C_Login(m->session, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)), "Login");
}

// Counts the lines the log gained since the last look; reads only the new part.
class LogCounter {
public:
    long NewLines() {
        std::ifstream in(GetModuleConfig().logFile, std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.tellg();
        if (!in || end < m_offset) m_offset = 0;  // rotated or removed: start again
        in.clear();
        in.seekg(m_offset);
        long lines = 0;
        char buffer[1 << 16];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            lines += std::count(buffer, buffer + in.gcount(), '\n');
            m_offset += in.gcount();
        }
        return lines;
    }

private:
    std::streamoff m_offset = 0;
};

// Seconds per call of `call`, run `n` times.
double PerCall(int n, const std::function<void()>& call) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) call();
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

double Min(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

CK_OBJECT_HANDLE DataObject(Module* m, int i) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    std::string label = "bench-" + std::to_string(i);
    CK_BYTE value[16] = {};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, label.data(), label.size()}, {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    m->f->C_CreateObject(m->session, t, 5, &h);
    return h;
}

struct RsaFixture {
    Bytes n, e, signature, message = Bytes(100, 0x5A);
    RsaFixture() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        BIGNUM *bn = nullptr, *be = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &bn);
        EVP_PKEY_get_bn_param(key, "e", &be);
        n.resize(BN_num_bytes(bn));
        e.resize(BN_num_bytes(be));
        BN_bn2bin(bn, n.data());
        BN_bn2bin(be, e.data());
        BN_free(bn);
        BN_free(be);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 256;
        signature.resize(len);
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, signature.data(), &len, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    CK_OBJECT_HANDLE Import(Module* m) {
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1}, {CKA_VERIFY, &yes, 1},
                            {CKA_LABEL, (void*)"bench-rsa", 9},
                            {CKA_MODULUS, n.data(), n.size()},
                            {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
        CK_OBJECT_HANDLE h = 0;
        Check(m->f->C_CreateObject(m->session, t, 7, &h), "CreateObject RSA public key");
        return h;
    }
};

struct Row {
    const char* name;
    int n;
    std::function<void(Module*)> setup;
    std::function<void(Module*)> call;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: hm_bench_module <libHollowmere.so> <libsofthsm2.so> [rounds]\n");
        return 64;
    }
    const int rounds = argc == 4 ? std::max(1, atoi(argv[3])) : 11;
    Module ours{"Hollowmere"}, hsm{"SoftHSM2"};
    if (!Load(&ours, argv[1]) || !Load(&hsm, argv[2]) || !PrepareSoftHsm(&hsm) ||
        !OpenMain(&ours, "730518") || !OpenMain(&hsm, "1234")) {
        return 1;
    }
    RsaFixture rsa;
    Bytes small(64, 1), large(1 << 20, 2);
    std::vector<CK_OBJECT_HANDLE> attrObj(2), rsaKey(2);
    auto idx = [&](Module* m) { return m == &ours ? 0 : 1; };
    const Row rows[] = {
        {"C_GetSlotList", 2000, nullptr,
         [](Module* m) {
             CK_SLOT_ID slots[8];
             CK_ULONG count = 8;
             m->f->C_GetSlotList(CK_TRUE, slots, &count);
         }},
        {"C_GetTokenInfo", 100, nullptr,
         [](Module* m) {
             CK_TOKEN_INFO info;
             m->f->C_GetTokenInfo(m->slot, &info);
         }},
        {"C_OpenSession+C_CloseSession", 500, nullptr,
         [](Module* m) {
             CK_SESSION_HANDLE s;
             m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
             m->f->C_CloseSession(s);
         }},
        {"C_GetAttributeValue x3", 2000,
         [&](Module* m) { attrObj[idx(m)] = DataObject(m, -1); },
         [&](Module* m) {
             CK_OBJECT_CLASS cls;
             CK_BBOOL token;
             char label[32];
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &token, 1},
                                 {CKA_LABEL, label, sizeof label}};
             m->f->C_GetAttributeValue(m->session, attrObj[idx(m)], t, 3);
         }},
        {"C_FindObjects over 1,000 objects", 20,
         [&](Module* m) { for (int i = 0; i < 1000; ++i) DataObject(m, i); },
         [](Module* m) {
             CK_OBJECT_CLASS cls = CKO_DATA;
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
             CK_OBJECT_HANDLE found[1100];
             CK_ULONG count = 0;
             m->f->C_FindObjectsInit(m->session, t, 1);
             m->f->C_FindObjects(m->session, found, 1100, &count);
             m->f->C_FindObjectsFinal(m->session);
         }},
        {"C_Digest SHA-256 64 B", 2000, nullptr,
         [&](Module* m) {
             CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
             CK_BYTE out[32];
             CK_ULONG len = 32;
             m->f->C_DigestInit(m->session, &mech);
             m->f->C_Digest(m->session, small.data(), small.size(), out, &len);
         }},
        {"C_Digest SHA-256 1 MiB", 20, nullptr,
         [&](Module* m) {
             CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
             CK_BYTE out[32];
             CK_ULONG len = 32;
             m->f->C_DigestInit(m->session, &mech);
             m->f->C_Digest(m->session, large.data(), large.size(), out, &len);
         }},
        {"C_Verify RSA-2048 (software)", 300,
         [&](Module* m) { rsaKey[idx(m)] = rsa.Import(m); },
         [&](Module* m) {
             CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
             m->f->C_VerifyInit(m->session, &mech, rsaKey[idx(m)]);
             if (m->f->C_Verify(m->session, rsa.message.data(), rsa.message.size(),
                                rsa.signature.data(), rsa.signature.size()) != CKR_OK) {
                 fprintf(stderr, "%s: verification failed\n", m->name);
             }
         }},
    };
    printf("%d rounds per module, interleaved, after one warm-up round of each; times in us per "
           "call\n",
           rounds);
    printf("%-34s %9s %9s %9s %9s %8s %9s %9s\n", "call", "ours min", "ours med", "HSM min",
           "HSM med", "ratio", "log/call", "goal");
    LogCounter log;
    const char* only = getenv("HM_BENCH_ROW");
    for (const Row& row : rows) {
        if (only != nullptr && strstr(row.name, only) == nullptr) continue;
        if (row.setup) {
            row.setup(&ours);
            row.setup(&hsm);
        }
        auto callOurs = [&] { row.call(&ours); };
        auto callHsm = [&] { row.call(&hsm); };
        PerCall(row.n, callOurs);
        PerCall(row.n, callHsm);
        std::vector<double> a, b;
        long lines = 0;
        log.NewLines();
        for (int r = 0; r < rounds; ++r) {
            a.push_back(PerCall(row.n, callOurs));
            lines += log.NewLines();
            b.push_back(PerCall(row.n, callHsm));
        }
        const double perCall = double(lines) / (double(row.n) * rounds);
        const double goal = 5 * Median(b) + 3e-6 * perCall;
        printf("%-34s %9.2f %9.2f %9.2f %9.2f %8.2f %9.1f %9.2f%s\n", row.name, Min(a) * 1e6,
               Median(a) * 1e6, Min(b) * 1e6, Median(b) * 1e6, Median(a) / Median(b), perCall,
               goal * 1e6, Median(a) <= goal ? "" : "  over");
        fflush(stdout);
    }
    ours.f->C_Finalize(nullptr);
    hsm.f->C_Finalize(nullptr);
    return 0;
}
