// Prints, from one run, what a log line and a process-mutex lock/unlock cost against the bare
// system calls underneath them. Ratios survive a noisy machine better than absolute times.
// A log line costs least as the module writes it: a call's few records written together when
// the call returns. Then the lock contended by 2, 4 and 8 processes: does a release wake one
// waiter or all of them? Each process counts the acquisitions it had to wait for (the lock was
// taken when it tried) and its voluntary context switches: a waiter woken only when the lock
// is its own sleeps once per wait; one woken by every release goes back to sleep each time it
// loses the race, more than once per wait. The same run measures a lock on the same kind of
// semaphore that wakes every waiter (a bare wait-for-zero, then the +1 tried alone) as the
// reference that shows what waking all looks like.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/LogHoldScope.h"
#include "runtime/MessageLogger.h"
#include "runtime/ProcessMutex.h"

namespace {

// The records of a typical call as hm_bench_module counts them (entry and exit traces, the slot
// lock's two, one of the body).
constexpr int kRecordsPerCall = 5;

using Clock = std::chrono::steady_clock;

// Best of several rounds: nanoseconds per operation.
double NsPerOp(int ops, const std::function<void()>& op) {
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < ops; ++i) op();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
        best = std::min(best, ns);
    }
    return best;
}

// The last record of a file, with its line end.
std::string LastLine(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    if (fd >= 0) close(fd);
    if (text.empty()) return "log file missing\n";
    size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// What N processes looping lock and unlock did in a fixed time.
struct Contention {
    double acquisitionsPerSecond = -1;
    double waitsPerAcquisition = -1;
    double switchesPerWait = -1;
};

// Each of `processes` children opens the lock itself (open()), waits for the common start and
// loops lock (true when it had to wait), a short hold, unlock for `ms`; it reports its
// acquisitions, waits and voluntary context switches through a pipe.
Contention Contend(int processes, int ms, const std::function<bool()>& open,
                   const std::function<bool()>& lock, const std::function<void()>& unlock) {
    int go[2], result[2];
    if (pipe(go) != 0 || pipe(result) != 0) return {};
    for (int i = 0; i < processes; ++i) {
        if (fork() != 0) continue;
        close(go[1]);
        long counts[3] = {-1, 0, 0};
        const bool opened = open();
        char none;
        while (read(go[0], &none, 1) < 0) {
        }
        if (opened) {
            rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            const auto end = Clock::now() + std::chrono::milliseconds(ms);
            counts[0] = 0;
            while (Clock::now() < end) {
                counts[1] += lock() ? 1 : 0;
                const auto held = Clock::now() + std::chrono::nanoseconds(500);
                while (Clock::now() < held) {
                }
                unlock();
                ++counts[0];
            }
            getrusage(RUSAGE_SELF, &after);
            counts[2] = after.ru_nvcsw - before.ru_nvcsw;
        }
        _exit(write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 1);
    }
    close(go[0]);
    close(result[1]);
    close(go[1]);  // every child waits in read(): closing the last writer starts them together
    long acquisitions = 0, waits = 0, switches = 0;
    bool ok = true;
    for (int i = 0; i < processes; ++i) {
        long counts[3] = {-1, 0, 0};
        ok &= read(result[0], counts, sizeof counts) == sizeof counts && counts[0] >= 0;
        acquisitions += counts[0];
        waits += counts[1];
        switches += counts[2];
    }
    close(result[0]);
    while (wait(nullptr) > 0) {
    }
    if (!ok || acquisitions == 0) return {};
    return {acquisitions / (ms / 1000.0), double(waits) / double(acquisitions),
            waits ? double(switches) / double(waits) : 0};
}

void Report(const char* what, double ours, const char* bareName, double bare) {
    printf("%-34s %10.0f ns   %-28s %8.0f ns   ratio %6.1f\n", what, ours, bareName, bare,
           ours / bare);
}

}  // namespace

int main() {
    const std::string tag = std::to_string(getpid());
    const std::string logPath = "/tmp/hm_bench_log_" + tag;
    const std::string rawPath = "/tmp/hm_bench_raw_" + tag;

    // The console echo goes to standard error: send it to /dev/null so the terminal does
    // not dominate the figure; the bare write goes to an open file.
    fflush(stderr);
    int savedErr = dup(STDERR_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    MessageLogger::Instance().SetLogFile(logPath);
    double logNs = NsPerOp(2000, [] { HM_LOG_INFO("C_Sign returns 0x%08lx", 0UL); });
    double callNs = NsPerOp(2000, [] {
                        LogHoldScope call;
                        for (int i = 0; i < kRecordsPerCall; ++i)
                            HM_LOG_INFO("C_Sign returns 0x%08lx", 0UL);
                    }) /
                    kRecordsPerCall;
    // The bare write appends the very bytes of the log's last record, in the same run.
    std::string line = LastLine(logPath);
    int raw = open(rawPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    double writeNs = NsPerOp(2000, [&] {
        if (write(raw, line.data(), line.size()) < 0) perror("write");
    });
    // What the log cannot go below: the append and the echo, as bare system calls of the same
    // sizes.
    double floorNs = NsPerOp(2000, [&] {
        if (write(raw, line.data(), line.size()) < 0) perror("write");
        if (write(devNull, line.data(), line.size()) < 0) perror("write");
    });
    close(raw);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(devNull);
    unlink(logPath.c_str());
    unlink(rawPath.c_str());

    const std::string mutexName = "hm-bench-mutex-" + tag;
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(mutexName) != 0) {
        fprintf(stderr, "cannot create the process mutex\n");
        return 1;
    }
    double mutexNs = NsPerOp(20000, [&] {
        mutex.Lock();
        mutex.Unlock();
    });
    mutex.Destroy();
    int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    double semopNs = NsPerOp(20000, [&] {
        struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        struct sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
        semop(sem, take, 2);
        semop(sem, &give, 1);
    });
    semctl(sem, 0, IPC_RMID);

    // Contention, rounds of the two locks taken in turn.
    constexpr int kContendMs = 400;
    const int counts[] = {2, 4, 8};
    Contention process[3], wakeAll[3];
    for (int i = 0; i < 3; ++i) {
        const std::string name = mutexName + "-contended";
        CProcessMutex::Remove(name);
        CProcessMutex shared;
        process[i] = Contend(
            counts[i], kContendMs, [&] { return shared.OpenOrCreate(name) == 0; },
            [&] {
                if (shared.TryLock() == 0) return false;
                shared.Lock();
                return true;
            },
            [&] { shared.Unlock(); });
        CProcessMutex::Remove(name);
        const int bare = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        wakeAll[i] = Contend(
            counts[i], kContendMs, [] { return true; },
            [bare] {
                struct sembuf first[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
                if (semop(bare, first, 2) == 0) return false;
                for (;;) {
                    struct sembuf zero = {0, 0, 0};
                    struct sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
                    semop(bare, &zero, 1);
                    if (semop(bare, take, 2) == 0) return true;
                }
            },
            [bare] {
                struct sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
                semop(bare, &give, 1);
            });
        semctl(bare, 0, IPC_RMID);
    }

    printf("runtime benchmark (best of 5 rounds)\n");
    Report("log line (stderr echo + file)", logNs, "bare write(2), same bytes", writeNs);
    Report("log line (stderr echo + file)", logNs, "write + echo write", floorNs);
    char callRow[64];
    snprintf(callRow, sizeof(callRow), "log line, %d in one call, each", kRecordsPerCall);
    Report(callRow, callNs, "bare write(2), same bytes", writeNs);
    Report("process mutex lock+unlock", mutexNs, "bare semop(2) pair", semopNs);
    printf("contended, %d ms each: acquisitions per second, the share of them that waited, and "
           "voluntary context switches per wait (1: only the new holder is woken)\n",
           kContendMs);
    printf("%-12s %28s   %28s\n", "", "process mutex", "wake-all reference");
    for (int i = 0; i < 3; ++i) {
        printf("%d processes  %9.0f/s %6.2f waited %5.2f/wait   %9.0f/s %6.2f waited %5.2f/wait\n",
               counts[i], process[i].acquisitionsPerSecond, process[i].waitsPerAcquisition,
               process[i].switchesPerWait, wakeAll[i].acquisitionsPerSecond,
               wakeAll[i].waitsPerAcquisition, wakeAll[i].switchesPerWait);
    }
    return 0;
}
