#include "runtime/LogRotation.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace {

// Another process gives its lock up once its watch thread has run: poll for it in short steps
// and touch the file again now and then, for a holder that took its lock after the last touch.
constexpr long kFirstStepNs = 50 * 1000;
constexpr long kLongestStepNs = 2 * 1000 * 1000;
constexpr long kNudgeEveryNs = 20 * 1000 * 1000;

long NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

// An attribute change of the file that every watch on it sees: the holders of the shared lock
// give it up.
void Nudge(int fd) { futimens(fd, nullptr); }

}  // namespace

std::string RotatedLogPath(const std::string& path) { return path + ".1"; }

bool LockLogFile(int fd, LogLock kind, int waitMs) {
    const int operation = (kind == LogLock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const long start = NowNs();
    long lastNudge = 0;
    long step = kFirstStepNs;
    for (;;) {
        if (flock(fd, operation) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const long now = NowNs();
        if (now - start >= long(waitMs) * 1000000L) return false;
        if (kind == LogLock::Exclusive && (lastNudge == 0 || now - lastNudge >= kNudgeEveryNs)) {
            Nudge(fd);
            lastNudge = now;
        }
        const timespec pause = {0, step};
        nanosleep(&pause, nullptr);
        step = step * 2 < kLongestStepNs ? step * 2 : kLongestStepNs;
    }
}

void UnlockLogFile(int fd) {
    const int saved = errno;
    flock(fd, LOCK_UN);
    errno = saved;
}

LogRotation RotateLogFile(int fd, const std::string& path) {
    struct stat held, named;
    if (fstat(fd, &held) != 0) return LogRotation::Failed;
    if (lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        return LogRotation::AlreadyRotated;
    }
    if (rename(path.c_str(), RotatedLogPath(path).c_str()) == 0) return LogRotation::Rotated;
    // Removed by someone in between: nothing left to move.
    return errno == ENOENT ? LogRotation::AlreadyRotated : LogRotation::Failed;
}
