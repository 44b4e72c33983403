// Many processes on one token: 1, 2, 4 and 8 processes at once, each loading the module on its
// own and looping C_OpenSession, C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal and
// C_CloseSession for a fixed time. Prints the total PKCS#11 calls per second of our module and
// of SoftHSM2 and, for each, the ratio of N processes to one. Rounds alternate between the two
// modules; the figure of a row is the median of its rounds.
// Usage (run-multiprocess-bench.sh sets it up):
//   hm_bench_multiprocess <libHollowmere.so> <libsofthsm2.so> [milliseconds per round] [rounds]
#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/BestTime.h"
#include "runtime/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

// The calls one loop makes: open, find init, find, find final, close.
constexpr long kCallsPerLoop = 5;
constexpr int kProcessCounts[] = {1, 2, 4, 8};

CK_FUNCTION_LIST* Load(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        fprintf(stderr, "%s: no function list or C_Initialize failed\n", path);
        return nullptr;
    }
    return f;
}

bool FirstTokenSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return false;
    *slot = slots[0];
    return true;
}

// SoftHSM's first slot becomes a token with a user PIN; like the fresh virtual token it shows no
// public objects, so both searches walk the same. Runs in a child so that the parent never loads
// a module before it forks.
bool PrepareSoftHsm(const char* path) {
    pid_t pid = fork();
    if (pid == 0) {
        CK_FUNCTION_LIST* f = Load(path);
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (f == nullptr || f->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK || count == 0) _exit(1);
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof(label));
        memcpy(label, "bench", 5);
        if (f->C_InitToken(slots[0], (CK_UTF8CHAR_PTR) "5678", 4, label) != CKR_OK) _exit(1);
        CK_SLOT_ID slot;
        if (!FirstTokenSlot(f, &slot)) _exit(1);
        CK_SESSION_HANDLE s;
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR) "5678", 4);
        if (f->C_InitPIN(s, (CK_UTF8CHAR_PTR) "1234", 4) != CKR_OK) _exit(1);
        f->C_CloseSession(s);
        f->C_Finalize(nullptr);
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// One open, search and close; false when a call failed.
bool Loop(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE s;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    bool ok = f->C_FindObjectsInit(s, nullptr, 0) == CKR_OK &&
              f->C_FindObjects(s, found, 64, &count) == CKR_OK &&
              f->C_FindObjectsFinal(s) == CKR_OK;
    return f->C_CloseSession(s) == CKR_OK && ok;
}

// A child: loads the module, reports ready on `ready`, waits for `go` to close, loops for
// `ms` and writes its loop count (or -1 on a failure) to `result`.
[[noreturn]] void Child(const char* path, int ready, int go, int result, int ms) {
    long loops = -1;
    CK_FUNCTION_LIST* f = Load(path);
    CK_SLOT_ID slot = 0;
    bool usable = f != nullptr && FirstTokenSlot(f, &slot) && Loop(f, slot);
    char byte = usable ? 1 : 0;
    if (write(ready, &byte, 1) != 1) _exit(1);
    char none;
    while (read(go, &none, 1) < 0) {
    }
    if (usable) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        loops = 0;
        while (Clock::now() < end) {
            if (!Loop(f, slot)) {
                loops = -1;
                break;
            }
            ++loops;
        }
    }
    if (write(result, &loops, sizeof loops) != sizeof loops) _exit(1);
    if (f != nullptr) f->C_Finalize(nullptr);
    _exit(0);
}

// Total calls per second of `processes` children started together, or a negative value when
// one of them failed.
double Round(const char* path, int processes, int ms) {
    int ready[2], go[2], result[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0) return -1;
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(result[0]);
            Child(path, ready[1], go[0], result[1], ms);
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
    return failed ? -1 : double(total * kCallsPerLoop) / (ms / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr,
                "usage: hm_bench_multiprocess <libHollowmere.so> <libsofthsm2.so> [ms] [rounds]\n");
        return 64;
    }
    const char* paths[2] = {argv[1], argv[2]};
    const int ms = argc > 3 ? atoi(argv[3]) : 1500;
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    if (ms <= 0 || rounds <= 0 || !PrepareSoftHsm(argv[2])) return 1;
    constexpr int kRows = sizeof(kProcessCounts) / sizeof(kProcessCounts[0]);
    std::vector<double> rates[kRows][2];
    for (int r = 0; r < rounds; ++r) {
        for (int row = 0; row < kRows; ++row) {
            for (int m = 0; m < 2; ++m) {
                double rate = Round(paths[m], kProcessCounts[row], ms);
                if (rate < 0) {
                    fprintf(stderr, "%s with %d processes: a process failed\n", paths[m],
                            kProcessCounts[row]);
                    return 1;
                }
                rates[row][m].push_back(rate);
            }
        }
    }
    printf("open + find + close, %d ms per round, median of %d rounds\n", ms, rounds);
    printf("%-10s %16s %16s %10s %12s %12s\n", "processes", "ours (calls/s)",
           "SoftHSM (calls/s)", "ours/SoftHSM", "ours xN/x1", "SoftHSM xN/x1");
    const double base[2] = {hmbench::MedianOf(rates[0][0]), hmbench::MedianOf(rates[0][1])};
    for (int row = 0; row < kRows; ++row) {
        const double ours = hmbench::MedianOf(rates[row][0]);
        const double hsm = hmbench::MedianOf(rates[row][1]);
        printf("%-10d %16.0f %16.0f %10.2f %12.2f %12.2f\n", kProcessCounts[row], ours, hsm,
               ours / hsm, ours / base[0], hsm / base[1]);
    }
    return 0;
}
