// Our module against SoftHSM2, both loaded through C_GetFunctionList in one run, each with a
// session logged in as the user: per-call times and our/SoftHSM ratios for the slot list, the
// token information, session open and close, a three-attribute read of a session object, a
// search over 1,000 session objects, SHA-256 of 64 bytes and of 1 MiB, a software RSA-2048
// verification with a public key object and AES-128-CBC encryption of 1 KiB with a session key;
// the log lines our module writes per call; and the system calls per C_ function of both
// modules, counted by the kernel on this thread (bench/SyscallCounter.h), with our semaphore
// operations among them. One row makes its calls 10 ms apart (the pause neither timed nor
// counted), as a caller that calls now and then does: the log looks at its path again then.
// Each row runs a warm-up round of each module, then rounds of ours and SoftHSM's in turn, so
// that a change of machine load touches both alike; it prints the best and the median round of
// each, the ratio of the medians, and the time the per-call goal allows: 5 x SoftHSM's median
// plus 3 us for each log line the call writes ("!" after it: over). A last round of each is
// counted, not timed. Rows with a system-call goal print it and whether ours meets it; rows
// with a goal for the ratio to SoftHSM2 (a digest, open and close logged in, an attribute
// read) print that too, with the load average the run saw.
// Usage (run-module-bench.sh sets it up): hm_bench_module <libHollowmere.so> <libsofthsm2.so>
// [rounds, default 11]; HM_BENCH_ROW=<part of a row name> runs the matching rows only (for
// profiling one call).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BestTime.h"
#include "bench/P11Bench.h"
#include "bench/SyscallCounter.h"
#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using hmbench::Bytes;
using hmbench::Module;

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

// The same with a pause of `pauseMs` before each call, neither timed nor counted.
double PacedPerCall(int n, int pauseMs, const std::function<void()>& call) {
    Clock::duration spent{};
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const auto start = Clock::now();
        call();
        spent += Clock::now() - start;
    }
    return std::chrono::duration<double>(spent).count() / n;
}

// System calls per call of `call`, each counted alone after a pause of `pauseMs`.
hmbench::CallCount PacedCount(hmbench::SyscallCounter& counter, int n, int pauseMs, int calls,
                              const std::function<void()>& call) {
    hmbench::CallCount sum{0, 0};
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const hmbench::CallCount one = counter.PerCall(call, 1, calls);
        if (!one.Known()) return {};
        sum.syscalls += one.syscalls / n;
        sum.semops += one.semops / n;
    }
    return sum;
}

double Min(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

struct Row {
    const char* name;
    int n;
    int calls;  // C_ functions per call of `call`, for the system calls per function
    std::function<void(Module*)> setup;
    std::function<void(Module*)> call;
    const hmbench::SyscallGoal* goal = nullptr;
    double ratioGoal = 0;  // ours/SoftHSM2 of the medians at most this; 0: none
    int pauseMs = 0;       // a pause before each call, neither timed nor counted; 0: none
};

// "<=2.5x met" or "... OVER"; empty without a goal.
std::string RatioGoalText(double goal, double ratio) {
    if (goal <= 0) return "";
    char text[32];
    snprintf(text, sizeof text, "<=%.1fx %s", goal, ratio <= goal ? "met" : "OVER");
    return text;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: hm_bench_module <libHollowmere.so> <libsofthsm2.so> [rounds]\n");
        return 64;
    }
    const int rounds = argc == 4 ? std::max(1, atoi(argv[3])) : 11;
    Module ours{"Hollowmere"}, hsm{"SoftHSM2"};
    if (!hmbench::OpenBoth(&ours, argv[1], &hsm, argv[2])) return 1;
    hmbench::RsaFixture rsa;
    const Bytes small(64, 1), large(1 << 20, 2), kib(1024, 3), aesValue(16, 0x2B), iv(16, 1);
    std::vector<CK_OBJECT_HANDLE> attrObj(2), rsaKey(2), aesKey(2);
    auto idx = [&](Module* m) { return m == &ours ? 0 : 1; };
    bool failed = false;
    auto check = [&](bool ok, Module* m, const char* what) {
        if (!ok && !failed) fprintf(stderr, "%s: %s failed\n", m->name, what);
        failed |= !ok;
    };
    const Row rows[] = {
        {"C_GetSlotList", 2000, 1, nullptr,
         [](Module* m) {
             CK_SLOT_ID slots[8];
             CK_ULONG count = 8;
             m->f->C_GetSlotList(CK_TRUE, slots, &count);
         }},
        {"C_GetTokenInfo", 100, 1, nullptr,
         [](Module* m) {
             CK_TOKEN_INFO info;
             m->f->C_GetTokenInfo(m->slot, &info);
         }},
        {"C_OpenSession+C_CloseSession", 500, 2, nullptr,
         [&](Module* m) {
             CK_SESSION_HANDLE s;
             check(m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) ==
                           CKR_OK &&
                       m->f->C_CloseSession(s) == CKR_OK,
                   m, "open and close");
         },
         &hmbench::kOneLockPair, 4.0},
        {"C_GetAttributeValue x3", 2000, 1,
         [&](Module* m) { attrObj[idx(m)] = m->DataObject("bench--1"); },
         [&](Module* m) {
             CK_OBJECT_CLASS cls;
             CK_BBOOL token;
             char label[32];
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &token, 1},
                                 {CKA_LABEL, label, sizeof label}};
             check(m->f->C_GetAttributeValue(m->session, attrObj[idx(m)], t, 3) == CKR_OK, m,
                   "C_GetAttributeValue");
         },
         &hmbench::kLogOnly, 2.3},
        {"C_FindObjects over 1,000 objects", 20, 3,
         [&](Module* m) {
             for (int i = 0; i < 1000; ++i) m->DataObject("bench-" + std::to_string(i));
         },
         [](Module* m) {
             CK_OBJECT_CLASS cls = CKO_DATA;
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
             CK_OBJECT_HANDLE found[1100];
             CK_ULONG count = 0;
             m->f->C_FindObjectsInit(m->session, t, 1);
             m->f->C_FindObjects(m->session, found, 1100, &count);
             m->f->C_FindObjectsFinal(m->session);
         }},
        {"C_Digest SHA-256 64 B", 2000, 2, nullptr,
         [&](Module* m) { check(hmbench::Digest(*m, CKM_SHA256, small), m, "C_Digest"); },
         &hmbench::kLogOnly, 2.5},
        {"C_Digest SHA-256 1 MiB", 20, 2, nullptr,
         [&](Module* m) { check(hmbench::Digest(*m, CKM_SHA256, large), m, "C_Digest"); }},
        {"C_Verify RSA-2048 (software)", 300, 2,
         [&](Module* m) { rsaKey[idx(m)] = rsa.Import(*m); },
         [&](Module* m) { check(rsa.Verify(*m, rsaKey[idx(m)]), m, "C_Verify"); }, &hmbench::kLogOnly},
        {"C_Encrypt AES-128-CBC 1 KiB", 2000, 2,
         [&](Module* m) { aesKey[idx(m)] = m->SecretKey(CKK_AES, aesValue); },
         [&](Module* m) {
             CK_MECHANISM mech = {CKM_AES_CBC, (void*)iv.data(), CK_ULONG(iv.size())};
             CK_BYTE out[1024];
             CK_ULONG length = sizeof out;
             check(m->f->C_EncryptInit(m->session, &mech, aesKey[idx(m)]) == CKR_OK &&
                       m->f->C_Encrypt(m->session, (CK_BYTE_PTR)kib.data(), CK_ULONG(kib.size()),
                                       out, &length) == CKR_OK,
                   m, "C_Encrypt");
         },
         &hmbench::kLogOnly},
        // Last: its pauses leave the process idle, which the rows after it would pay for.
        {"C_GetSlotList, one every 10 ms", 20, 1, nullptr,
         [](Module* m) {
             CK_SLOT_ID slots[8];
             CK_ULONG count = 8;
             m->f->C_GetSlotList(CK_TRUE, slots, &count);
         },
         &hmbench::kLogAndLook, 0, 10},
    };
    hmbench::SyscallCounter counter;
    printf("%d rounds per module, interleaved, after one warm-up round of each; times in us per "
           "call; then one counted round of each: system calls (sys) and semaphore operations "
           "(sem) per C_ function, this thread%s; load average %s\n",
           rounds, counter.Ready() ? "" : " (not counted: no tracepoint counter here)",
           hmbench::LoadAverage().c_str());
    printf("%-34s %9s %9s %9s %9s %8s %12s %9s %9s %8s %8s %8s  %s\n", "call", "ours min",
           "ours med", "HSM min", "HSM med", "ratio", "ratio goal", "log/call", "goal", "sys",
           "sem", "HSM sys", "sys goal (ours)");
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
        auto timed = [&](const std::function<void()>& call) {
            return row.pauseMs > 0 ? PacedPerCall(row.n, row.pauseMs, call) : PerCall(row.n, call);
        };
        auto counted = [&](const std::function<void()>& call) {
            return row.pauseMs > 0 ? PacedCount(counter, row.n, row.pauseMs, row.calls, call)
                                   : counter.PerCall(call, row.n, row.calls);
        };
        timed(callOurs);
        timed(callHsm);
        std::vector<double> a, b;
        long lines = 0;
        log.NewLines();
        for (int r = 0; r < rounds; ++r) {
            a.push_back(timed(callOurs));
            lines += log.NewLines();
            b.push_back(timed(callHsm));
        }
        const hmbench::CallCount sysOurs = counted(callOurs);
        const hmbench::CallCount sysHsm = counted(callHsm);
        const double medianOurs = hmbench::MedianOf(a), medianHsm = hmbench::MedianOf(b);
        const double perCall = double(lines) / (double(row.n) * rounds);
        const double goal = 5 * medianHsm + 3e-6 * perCall;
        printf("%-34s %9.2f %9.2f %9.2f %9.2f %8.2f %12s %9.1f %9.2f%s %8s %8s %8s  %s\n",
               row.name, Min(a) * 1e6, medianOurs * 1e6, Min(b) * 1e6, medianHsm * 1e6,
               medianOurs / medianHsm, RatioGoalText(row.ratioGoal, medianOurs / medianHsm).c_str(),
               perCall, goal * 1e6, medianOurs <= goal ? " " : "!",
               hmbench::CountText(sysOurs.syscalls).c_str(),
               hmbench::CountText(sysOurs.semops).c_str(),
               hmbench::CountText(sysHsm.syscalls).c_str(), hmbench::GoalText(row.goal, sysOurs).c_str());
        fflush(stdout);
    }
    ours.f->C_Finalize(nullptr);
    hsm.f->C_Finalize(nullptr);
    if (failed) fprintf(stderr, "a call failed: the figures above are not valid\n");
    return failed ? 1 : 0;
}
