// Two builds of the module side by side on one fresh virtual token: the per-call cost of an
// on-token C_SignInit+C_Sign (buttons pressed OK by the token) and of a three-attribute
// C_GetAttributeValue, each build in its own child process per round, rounds interleaved
// (A, B, B, A, ...), min and median per build and the ratio of the medians B/A.
// Usage: hm_bench_calls <A: libHollowmere.so> <B: libHollowmere.so> [rounds]
// (bench/run-compare-modules.sh builds the previous commit's module for A).
// User PIN: HM_TEST_USER_PIN, else the fresh token's "730518".
#include <dlfcn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/ForkedRun.h"
#include "runtime/pkcs11.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

constexpr const char* kLocation = "14200000";
constexpr int kSignCalls = 20;
constexpr int kAttrCalls = 2000;

struct Figures {
    double signUs = 0;
    double attrUs = 0;
};

double NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Where failures go: the module echoes its log on standard error, which the child sends to
// /dev/null so the echo costs what it costs in a client whose stderr goes nowhere.
FILE* g_errors = stderr;

bool Ok(CK_RV rv, const char* what) {
    if (rv != CKR_OK) std::fprintf(g_errors, "%s failed: 0x%lx\n", what, rv);
    return rv == CKR_OK;
}

double PerCallUs(int n, const std::function<bool()>& call) {
    if (!call()) return -1;  // warm-up, and the first failure ends the measure
    const double start = NowUs();
    for (int i = 0; i < n; ++i) {
        if (!call()) return -1;
    }
    return (NowUs() - start) / n;
}

// The signing key pair of this bench, found on the token or generated once.
bool SigningKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* key) {
    char label[] = "bench-call";
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
    CK_ULONG count = 0;
    if (!Ok(f->C_FindObjectsInit(s, find, 2), "C_FindObjectsInit")) return false;
    f->C_FindObjects(s, key, 1, &count);
    f->C_FindObjectsFinal(s);
    if (count == 1) return true;
    CK_OBJECT_HANDLE publicKey = 0;
    return Ok(hmtest::RsaKeyPairRequest(label, 2048).Generate(f, s, &publicKey, key),
              "C_GenerateKeyPair");
}

CK_OBJECT_HANDLE DataObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE value[16] = {};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, (void*)"bench-attr", 10}, {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    Ok(f->C_CreateObject(s, t, 5, &h), "C_CreateObject");
    return h;
}

// One child's measure of one module; false when any step fails.
bool MeasureModule(const char* path, Figures* out) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(g_errors, "dlopen %s: %s\n", path, dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || !Ok(get(&f), "C_GetFunctionList") ||
        !Ok(f->C_Initialize(nullptr), "C_Initialize")) {
        return false;
    }
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE key = 0;
    bool ok = Ok(f->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList") && count > 0 &&
              Ok(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                  nullptr, &s),
                 "C_OpenSession") &&
              Ok(hmtest::LoginUser(f, s, hmtest::TestUserPin()), "C_Login") &&
              SigningKey(f, s, &key);
    if (ok) {
        std::vector<CK_BYTE> message(100, 0x5A), signature(256);
        out->signUs = PerCallUs(kSignCalls, [&] {
            CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
            CK_ULONG length = CK_ULONG(signature.size());
            return Ok(f->C_SignInit(s, &mechanism, key), "C_SignInit") &&
                   Ok(f->C_Sign(s, message.data(), CK_ULONG(message.size()), signature.data(),
                                &length),
                      "C_Sign");
        });
        const CK_OBJECT_HANDLE data = DataObject(f, s);
        out->attrUs = PerCallUs(kAttrCalls, [&] {
            CK_OBJECT_CLASS cls;
            CK_BBOOL token;
            char label[32];
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &token, 1},
                                {CKA_LABEL, label, sizeof label}};
            return Ok(f->C_GetAttributeValue(s, data, t, 3), "C_GetAttributeValue");
        });
        ok = out->signUs > 0 && out->attrUs > 0;
    }
    if (s != 0) f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    return ok;
}

// Runs MeasureModule in a child process, so each build has the process to itself.
bool MeasureInChild(const char* path, Figures* out) {
    auto child = [path](int fd) {
        const int saved = dup(STDERR_FILENO);
        FILE* errors = saved >= 0 ? fdopen(saved, "w") : nullptr;
        if (errors != nullptr) g_errors = errors;
        if (FILE* null = std::freopen("/dev/null", "w", stderr)) (void)null;
        Figures f;
        const bool ok = MeasureModule(path, &f);
        if (ok && write(fd, &f, sizeof f) != ssize_t(sizeof f)) _exit(1);
        std::fflush(g_errors);
        return ok ? 0 : 1;
    };
    return hmbench::RunForked(
        child, [out](int fd) { return read(fd, out, sizeof *out) == ssize_t(sizeof *out); });
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

struct Series {
    std::vector<double> values;
    double Min() const { return *std::min_element(values.begin(), values.end()); }
    double Median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: hm_bench_calls <A: libHollowmere.so> <B: libHollowmere.so> [rounds]\n");
        return 64;
    }
    const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 7;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // no dialog is expected; none needs a display
    VirtualTokenProcess vtoken({{kLocation}, {"--fresh"}});
    if (std::string error; !vtoken.StartPressingOk(&error)) return Fail(error);
    Series sign[2], attr[2];
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        for (int k = 0; k < 2 && ok; ++k) {
            const int which = (r % 2 == 0) ? k : 1 - k;
            Figures f;
            ok = MeasureInChild(argv[1 + which], &f);
            sign[which].values.push_back(f.signUs);
            attr[which].values.push_back(f.attrUs);
        }
    }
    vtoken.Stop();
    if (!ok) return 1;
    std::printf("%d rounds, each build in its own process per round, interleaved\n", rounds);
    std::printf("%-34s %10s %10s %10s %10s %8s\n", "call (us per call)", "A min", "A median",
                "B min", "B median", "B/A");
    auto row = [](const char* name, const Series* s) {
        std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %8.3f\n", name, s[0].Min(), s[0].Median(),
                    s[1].Min(), s[1].Median(), s[1].Median() / s[0].Median());
    };
    row("C_SignInit+C_Sign RSA-2048 on token", sign);
    row("C_GetAttributeValue x3", attr);
    return 0;
}
