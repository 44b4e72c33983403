// Two builds of the module side by side on one fresh virtual token: the per-call cost of an
// on-token C_SignInit+C_Sign (buttons pressed OK by the token), of a three-attribute
// C_GetAttributeValue and of a public token data object made and destroyed (C_CreateObject +
// C_DestroyObject), each build in its own child process per round, rounds interleaved
// (A, B, B, A, ...), min and median per build and the ratio of the medians B/A. A round's
// figure of the token calls is the median of its calls, each timed on its own; that of
// C_GetAttributeValue the mean of its 2000 calls. Then the
// start of a verification with the token's RSA-2048 public key (C_VerifyInit, one every 2 ms)
// while another process of the same build writes to the token every 10 ms (a token data object
// made, then destroyed, in turn): median and 99th percentile of each round, the median of each
// over the rounds, and B/A of both.
// Usage: hm_bench_calls <A: libHollowmere.so> <B: libHollowmere.so> [rounds]
// (HM_BENCH_ROUNDS set: each round's figures of the token calls are printed as well)
// (bench/run-compare-modules.sh builds the previous commit's module for A).
// User PIN: HM_TEST_USER_PIN, else the fresh token's "730518".
#include <dlfcn.h>
#include <poll.h>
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
constexpr int kSignCalls = 61;
constexpr int kAttrCalls = 2000;
constexpr int kCreateDestroyCalls = 61;
// The verification starts: how many, how far apart, and the writer's period beside them.
constexpr int kVerifyStarts = 500;
constexpr long kVerifyGapNs = 2000000;
constexpr int kWriterPeriodMs = 10;

struct Figures {
    double signUs = 0;
    double attrUs = 0;
    double createDestroyUs = 0;
    double verifyStartUs = 0;     // median of the round
    double verifyStartP99Us = 0;  // 99th percentile of the round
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

// The median of n calls each timed on its own: a call of the token takes a millisecond or two,
// and one that the scheduler holds back (this machine's other work, the virtual token's
// process) must not move a round's figure as it moves a mean.
double MedianCallUs(int n, const std::function<bool()>& call) {
    if (!call()) return -1;
    std::vector<double> times;
    times.reserve(n);
    for (int i = 0; i < n; ++i) {
        const double start = NowUs();
        if (!call()) return -1;
        times.push_back(NowUs() - start);
    }
    std::nth_element(times.begin(), times.begin() + n / 2, times.end());
    return times[n / 2];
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

// The public half of the bench's key pair.
CK_OBJECT_HANDLE PublicKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    char label[] = "bench-call";
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    if (!Ok(f->C_FindObjectsInit(s, find, 2), "C_FindObjectsInit")) return 0;
    f->C_FindObjects(s, &key, 1, &count);
    f->C_FindObjectsFinal(s);
    return count == 1 ? key : 0;
}

CK_FUNCTION_LIST* LoadModule(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(g_errors, "dlopen %s: %s\n", path, dlerror());
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || !Ok(get(&f), "C_GetFunctionList") ||
        !Ok(f->C_Initialize(nullptr), "C_Initialize")) {
        return nullptr;
    }
    return f;
}

// A read-write session of the first token slot, logged in as the user; 0 on failure.
CK_SESSION_HANDLE UserSession(CK_FUNCTION_LIST* f) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    CK_SESSION_HANDLE s = 0;
    const bool ok = Ok(f->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList") && count > 0 &&
                    Ok(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &s),
                       "C_OpenSession") &&
                    Ok(hmtest::LoginUser(f, s, hmtest::TestUserPin()), "C_Login");
    return ok ? s : 0;
}

// Another process writing to the token every kWriterPeriodMs with the same build: it loads the
// module itself (forked before this process loads it), logs in, says it is ready, waits for
// the word to start, then makes a public token data object and destroys it in turn, one write a
// period, until its pipe is closed.
class Writer {
public:
    explicit Writer(const char* path) {
        int control[2], ready[2];
        if (pipe(control) != 0) return;
        if (pipe(ready) != 0) {
            close(control[0]);
            close(control[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(control[1]);
            close(ready[0]);
            _exit(Run(path, control[0], ready[1]));
        }
        close(control[0]);
        close(ready[1]);
        m_control = control[1];
        m_ready = ready[0];
        if (m_pid < 0) Stop();
    }
    ~Writer() { Stop(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Waits until the writer is logged in; false when it could not start.
    bool Ready() {
        char byte = 0;
        return m_pid > 0 && read(m_ready, &byte, 1) == 1;
    }
    // Lets it write.
    bool Start() { return m_control >= 0 && write(m_control, "g", 1) == 1; }
    // Ends the writer; true when it wrote all along without a failure.
    bool Stop() {
        if (m_control >= 0) close(m_control);
        if (m_ready >= 0) close(m_ready);
        m_control = m_ready = -1;
        if (m_pid <= 0) return false;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static int Run(const char* path, int control, int ready) {
        CK_FUNCTION_LIST* f = LoadModule(path);
        const CK_SESSION_HANDLE s = f != nullptr ? UserSession(f) : 0;
        char byte = 'r';
        if (s == 0 || write(ready, &byte, 1) != 1 || read(control, &byte, 1) != 1) return 1;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE value[64] = {};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1}, {CKA_LABEL, (void*)"bench-writer", 12},
                            {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE made = 0;
        bool ok = true;
        const double start = NowUs();
        for (long period = 1;; ++period) {
            if (made == 0) {
                ok = Ok(f->C_CreateObject(s, t, 5, &made), "writer's C_CreateObject") && ok;
            } else {
                ok = Ok(f->C_DestroyObject(s, made), "writer's C_DestroyObject") && ok;
                made = 0;
            }
            const double wait = start + period * kWriterPeriodMs * 1000.0 - NowUs();
            pollfd p = {control, POLLIN, 0};
            if (poll(&p, 1, wait > 0 ? int(wait / 1000) : 0) != 0) break;  // closed: the end
        }
        if (made != 0) f->C_DestroyObject(s, made);
        f->C_CloseSession(s);
        f->C_Finalize(nullptr);
        return ok ? 0 : 1;
    }

    pid_t m_pid = -1;
    int m_control = -1;
    int m_ready = -1;
};

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// kVerifyStarts verification starts with the public key, one every kVerifyGapNs, each ended by
// a verification of a good signature (not timed); the writer writes meanwhile.
bool MeasureVerifyStarts(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE prv,
                         Writer* writer, Figures* out) {
    const CK_OBJECT_HANDLE pub = PublicKey(f, s);
    std::vector<CK_BYTE> message(100, 0x3C), signature(256);
    CK_ULONG length = CK_ULONG(signature.size());
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    if (pub == 0 || !Ok(f->C_SignInit(s, &mechanism, prv), "C_SignInit") ||
        !Ok(f->C_Sign(s, message.data(), CK_ULONG(message.size()), signature.data(), &length),
            "C_Sign") ||
        !writer->Start()) {
        return false;
    }
    std::vector<double> times;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < kVerifyStarts; ++i) {
        next.tv_nsec += kVerifyGapNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const double start = NowUs();
        if (!Ok(f->C_VerifyInit(s, &mechanism, pub), "C_VerifyInit")) return false;
        times.push_back(NowUs() - start);
        if (!Ok(f->C_Verify(s, message.data(), CK_ULONG(message.size()), signature.data(), length),
                "C_Verify")) {
            return false;
        }
    }
    if (!writer->Stop()) {
        std::fprintf(g_errors, "the writer failed\n");
        return false;
    }
    out->verifyStartUs = Percentile(times, 0.5);
    out->verifyStartP99Us = Percentile(times, 0.99);
    return true;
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
    Writer writer(path);  // forked before this process loads the module
    if (!writer.Ready()) {
        std::fprintf(g_errors, "the writer did not start\n");
        return false;
    }
    CK_FUNCTION_LIST* f = LoadModule(path);
    if (f == nullptr) return false;
    CK_SESSION_HANDLE s = UserSession(f);
    CK_OBJECT_HANDLE key = 0;
    bool ok = s != 0 && SigningKey(f, s, &key);
    if (ok) {
        std::vector<CK_BYTE> message(100, 0x5A), signature(256);
        out->signUs = MedianCallUs(kSignCalls, [&] {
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
        out->createDestroyUs = MedianCallUs(kCreateDestroyCalls, [&] {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            CK_BYTE value[64] = {1, 2, 3};
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &no, 1}, {CKA_LABEL, (void*)"bench-made", 10},
                                {CKA_VALUE, value, sizeof value}};
            CK_OBJECT_HANDLE h = 0;
            return Ok(f->C_CreateObject(s, t, 5, &h), "C_CreateObject") &&
                   Ok(f->C_DestroyObject(s, h), "C_DestroyObject");
        });
        ok = out->signUs > 0 && out->attrUs > 0 && out->createDestroyUs > 0 &&
             MeasureVerifyStarts(f, s, key, &writer, out);
    }
    writer.Stop();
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
    Series sign[2], attr[2], createDestroy[2], verifyStart[2], verifyStartP99[2];
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        for (int k = 0; k < 2 && ok; ++k) {
            const int which = (r % 2 == 0) ? k : 1 - k;
            Figures f;
            ok = MeasureInChild(argv[1 + which], &f);
            sign[which].values.push_back(f.signUs);
            attr[which].values.push_back(f.attrUs);
            createDestroy[which].values.push_back(f.createDestroyUs);
            verifyStart[which].values.push_back(f.verifyStartUs);
            verifyStartP99[which].values.push_back(f.verifyStartP99Us);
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
    row("C_CreateObject+C_DestroyObject token", createDestroy);
    if (std::getenv("HM_BENCH_ROUNDS") != nullptr)
        for (int k = 0; k < 2; ++k) {
            std::printf("%c sign:", "AB"[k]);
            for (double v : sign[k].values) std::printf(" %.0f", v);
            std::printf("\n%c create+destroy:", "AB"[k]);
            for (double v : createDestroy[k].values) std::printf(" %.0f", v);
            std::printf("\n");
        }
    std::printf("\nC_VerifyInit, token RSA-2048 public key, one every %ld ms, another process "
                "writing to the token every %d ms (us; per round median and p99 of %d starts, "
                "their medians over the rounds)\n",
                kVerifyGapNs / 1000000, kWriterPeriodMs, kVerifyStarts);
    std::printf("%-34s %10s %10s %10s %10s %8s %8s\n", "call", "A median", "A p99", "B median",
                "B p99", "B/A med", "B/A p99");
    std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %8.3f %8.3f\n", "C_VerifyInit beside a writer",
                verifyStart[0].Median(), verifyStartP99[0].Median(), verifyStart[1].Median(),
                verifyStartP99[1].Median(), verifyStart[1].Median() / verifyStart[0].Median(),
                verifyStartP99[1].Median() / verifyStartP99[0].Median());
    return 0;
}
