// Many processes on one token: 1, 2, 4 and 8 processes at once, each loading the module on its
// own and looping one workload for a fixed time:
//   open+find+close   C_OpenSession, C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal and
//                     C_CloseSession, without a login, on the empty tokens and then again
//                     with one RSA-2048 key pair on each token (made between the two);
//   verify            C_VerifyInit + C_Verify, RSA-2048 (CKM_SHA256_RSA_PKCS) with a session
//                     public key object, logged in as the user;
//   digest            C_DigestInit + C_Digest, SHA-256 of 64 bytes, logged in as the user.
// Prints the total PKCS#11 calls per second of our module and of SoftHSM2 and, for each, the
// ratio of N processes to one; for the logged-in workloads also ours xN/x1 against SoftHSM's
// xN/x1 (goal with 8 processes: at least 0.8). Rounds alternate between the two modules; the
// figure of a row is the median of its rounds.
// Usage (run-multiprocess-bench.sh sets it up):
//   hm_bench_multiprocess <libHollowmere.so> <libsofthsm2.so> [milliseconds per round] [rounds]
//                         [workload name part]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "bench/P11Bench.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "runtime/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using hmbench::Bytes;
using hmbench::Module;

constexpr int kProcessCounts[] = {1, 2, 4, 8};
constexpr int kRows = sizeof(kProcessCounts) / sizeof(kProcessCounts[0]);
constexpr int kModules = 2;  // ours, SoftHSM2

// One workload of the children. Made in the parent before it forks (the parent loads no
// module); each child sets up its own copy and loops.
struct Workload {
    const char* name;
    const char* what;
    long callsPerLoop;
    bool login;                // a session logged in as the user, in Module::session
    double ownGoal;            // ours x8/x1 at least this, or 0
    double againstSoftHsm;     // ours x8/x1 at least this times SoftHSM's x8/x1, or 0
    std::function<bool(Module&)> setUp;
    std::function<bool(const Module&)> loop;
    bool onKeyPair = false;    // runs once each token holds a key pair
};

// One open, search and close without a login; false when a call failed.
bool OpenFindClose(const Module& m) {
    CK_SESSION_HANDLE s;
    if (m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    bool ok = m.f->C_FindObjectsInit(s, nullptr, 0) == CKR_OK &&
              m.f->C_FindObjects(s, found, 64, &count) == CKR_OK &&
              m.f->C_FindObjectsFinal(s) == CKR_OK;
    return m.f->C_CloseSession(s) == CKR_OK && ok;
}

// A child: loads the module, sets the workload up, reports ready on `ready`, waits for `go` to
// close, loops for `ms` and writes its loop count (or -1 on a failure) to `result`.
[[noreturn]] void Child(const char* path, int which, const Workload& work, int ready, int go,
                        int result, int ms) {
    long loops = -1;
    Module m{which == 0 ? "Hollowmere" : "SoftHSM2"};
    m.f = hmtest::LoadModule(path);
    const std::string pin = which == 0 ? hmtest::TestUserPin() : hmbench::kSoftHsmUserPin;
    bool usable = m.f != nullptr && hmtest::FirstTokenSlot(m.f, &m.slot) == CKR_OK &&
                  (!work.login || m.OpenUser(pin.c_str())) && work.setUp(m) && work.loop(m);
    char byte = usable ? 1 : 0;
    if (write(ready, &byte, 1) != 1) _exit(1);
    char none;
    while (read(go, &none, 1) < 0) {
    }
    if (usable) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        loops = 0;
        while (Clock::now() < end) {
            if (!work.loop(m)) {
                loops = -1;
                break;
            }
            ++loops;
        }
    }
    if (write(result, &loops, sizeof loops) != sizeof loops) _exit(1);
    if (m.f != nullptr) m.f->C_Finalize(nullptr);
    _exit(0);
}

// Total calls per second of `processes` children started together, or a negative value when
// one of them failed.
double Round(const char* path, int which, const Workload& work, int processes, int ms) {
    int ready[2], go[2], result[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0) return -1;
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(result[0]);
            Child(path, which, work, ready[1], go[0], result[1], ms);
        }
        if (pid > 0) pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(result[1]);
    bool allReady = pids.size() == size_t(processes);
    for (int i = 0; i < processes; ++i) {
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1 || byte != 1) allReady = false;
    }
    // Every child waits in read() on the go pipe: closing its last writer wakes them together.
    close(go[1]);
    long total = 0;
    bool failed = !allReady;
    for (int i = 0; i < processes; ++i) {
        long loops = -1;
        if (read(result[0], &loops, sizeof loops) != sizeof loops || loops < 0) failed = true;
        total += loops;
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(result[0]);
    // Each child counts its loops over the same `ms` from the common start.
    return failed ? -1 : double(total * work.callsPerLoop) / (ms / 1000.0);
}

// One RSA key pair made on the first token of the module at `path`, in a child, so that the
// parent never loads a module.
bool MakeKeyPair(const char* path, int which) {
    pid_t pid = fork();
    if (pid == 0) {
        Module m{which == 0 ? "Hollowmere" : "SoftHSM2"};
        m.f = hmtest::LoadModule(path);
        const std::string pin = which == 0 ? hmtest::TestUserPin() : hmbench::kSoftHsmUserPin;
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        const bool ok = m.f != nullptr && m.OpenUser(pin.c_str()) &&
                        hmbench::Ok(hmtest::RsaKeyPairRequest("bench-pair", 2048)
                                        .Generate(m.f, m.session, &pub, &prv),
                                    "C_GenerateKeyPair");
        if (m.f != nullptr) m.f->C_Finalize(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Calls per second of each round: [processes row][module].
struct Rates {
    std::vector<double> of[kRows][kModules];
};

// SoftHSM's token is made once, in a child, so that the parent never loads a module.
bool PrepareSoftHsm(const char* path) {
    pid_t pid = fork();
    if (pid == 0) {
        CK_FUNCTION_LIST* f = hmtest::LoadModule(path);
        const bool ok = f != nullptr && hmbench::PrepareSoftHsm(f);
        if (f != nullptr) f->C_Finalize(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void Report(const Workload& work, const Rates& rates, int ms, int rounds) {
    printf("\n== %s: %s; %d ms per round, median of %d rounds\n", work.name, work.what, ms,
           rounds);
    printf("%-10s %16s %17s %12s %11s %13s %16s\n", "processes", "ours (calls/s)",
           "SoftHSM (calls/s)", "ours/SoftHSM", "ours xN/x1", "SoftHSM xN/x1",
           "ours/SoftHSM xN/x1");
    const double base[2] = {hmbench::MedianOf(rates.of[0][0]), hmbench::MedianOf(rates.of[0][1])};
    double scaling[2] = {0, 0};
    for (int row = 0; row < kRows; ++row) {
        const double ours = hmbench::MedianOf(rates.of[row][0]);
        const double hsm = hmbench::MedianOf(rates.of[row][1]);
        scaling[0] = ours / base[0];
        scaling[1] = hsm / base[1];
        printf("%-10d %16.0f %17.0f %12.2f %11.2f %13.2f %16.2f\n", kProcessCounts[row], ours,
               hsm, ours / hsm, scaling[0], scaling[1], scaling[0] / scaling[1]);
    }
    // The last row is 8 processes.
    if (work.ownGoal > 0) {
        printf("goal: ours x8/x1 at least %.1f: %.2f, %s\n", work.ownGoal, scaling[0],
               scaling[0] >= work.ownGoal ? "met" : "NOT MET");
    }
    if (work.againstSoftHsm > 0) {
        const double relative = scaling[0] / scaling[1];
        printf("goal: ours x8/x1 at least %.1f x SoftHSM's x8/x1: %.2f, %s\n", work.againstSoftHsm,
               relative, relative >= work.againstSoftHsm ? "met" : "NOT MET");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        fprintf(stderr, "usage: hm_bench_multiprocess <libHollowmere.so> <libsofthsm2.so> [ms] "
                        "[rounds] [workload]\n");
        return 64;
    }
    const char* paths[kModules] = {argv[1], argv[2]};
    const int ms = argc > 3 ? atoi(argv[3]) : 1500;
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    const std::string only = argc > 5 ? argv[5] : "";
    if (ms <= 0 || rounds <= 0 || !PrepareSoftHsm(argv[2])) return 1;
    const hmbench::RsaFixture rsa;
    const Bytes data(64, 0x33);
    CK_OBJECT_HANDLE key = 0;  // each child's own, set in its copy
    std::vector<Workload> workloads = {
        {"open+find+close", "C_OpenSession, C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal, "
                            "C_CloseSession, no login, empty tokens",
         5, false, 2.0, 0, [](Module&) { return true; }, OpenFindClose},
        {"open+find+close, one key pair", "the same with one RSA-2048 key pair on each token",
         5, false, 2.0, 0, [](Module&) { return true; }, OpenFindClose, true},
        {"verify", "C_VerifyInit + C_Verify, RSA-2048 public key session object, logged in", 2,
         true, 0, 0.8,
         [&](Module& m) { return (key = rsa.Import(m)) != 0; },
         [&](const Module& m) { return rsa.Verify(m, key); }},
        {"digest", "C_DigestInit + C_Digest, SHA-256 of 64 bytes, logged in", 2, true, 0, 0.8,
         [](Module&) { return true; },
         [&](const Module& m) { return hmbench::Digest(m, CKM_SHA256, data); }},
    };
    std::vector<const Workload*> chosen;
    for (const Workload& w : workloads) {
        if (std::string(w.name).find(only) != std::string::npos) chosen.push_back(&w);
    }
    std::vector<Rates> rates(chosen.size());
    // The rounds of the workloads on empty tokens, or of those on a key pair; false when a
    // process failed.
    auto runRounds = [&](bool onKeyPair) {
        for (int r = 0; r < rounds; ++r) {
            for (size_t w = 0; w < chosen.size(); ++w) {
                if (chosen[w]->onKeyPair != onKeyPair) continue;
                for (int row = 0; row < kRows; ++row) {
                    for (int m = 0; m < kModules; ++m) {
                        const double rate = Round(paths[m], m, *chosen[w], kProcessCounts[row], ms);
                        if (rate < 0) {
                            fprintf(stderr, "%s, %s with %d processes: a process failed\n",
                                    chosen[w]->name, paths[m], kProcessCounts[row]);
                            return false;
                        }
                        rates[w].of[row][m].push_back(rate);
                    }
                }
            }
        }
        return true;
    };
    if (!runRounds(false)) return 1;
    bool onKeyPair = false;
    for (const Workload* w : chosen) onKeyPair |= w->onKeyPair;
    if (onKeyPair) {
        for (int m = 0; m < kModules; ++m) {
            if (!MakeKeyPair(paths[m], m)) {
                fprintf(stderr, "%s: no key pair could be made\n", paths[m]);
                return 1;
            }
        }
        if (!runRounds(true)) return 1;
    }
    for (size_t w = 0; w < chosen.size(); ++w) Report(*chosen[w], rates[w], ms, rounds);
    return 0;
}
