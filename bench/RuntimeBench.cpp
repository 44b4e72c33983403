// Prints, from one run, what a log line and a process-mutex lock/unlock cost against the bare
// system calls underneath them. Ratios survive a noisy machine better than absolute times.
// A log line costs least as the module writes it: a call's few records written together when
// the call returns.
#include <fcntl.h>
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
    // What the log cannot go below: the check that the path still names the held file, the
    // append and the echo, as bare system calls of the same sizes.
    struct stat st;
    double floorNs = NsPerOp(2000, [&] {
        lstat(rawPath.c_str(), &st);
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

    printf("runtime benchmark (best of 5 rounds)\n");
    Report("log line (stderr echo + file)", logNs, "bare write(2), same bytes", writeNs);
    Report("log line (stderr echo + file)", logNs, "lstat + write + echo write", floorNs);
    char callRow[64];
    snprintf(callRow, sizeof(callRow), "log line, %d in one call, each", kRecordsPerCall);
    Report(callRow, callNs, "bare write(2), same bytes", writeNs);
    Report("process mutex lock+unlock", mutexNs, "bare semop(2) pair", semopNs);
    return 0;
}
