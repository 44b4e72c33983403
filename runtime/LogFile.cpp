#include "runtime/LogFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/LogRotation.h"
#include "runtime/ProcessId.h"

namespace {

// The last stretch before the bound, where every batch is written under the exclusive lock and
// measured against the file's true size: a share of the bound, with room enough for what the
// processes appending at once may still append on what each measured last.
constexpr uint64_t kNearShare = 64;
constexpr uint64_t kNearLeast = 16 * 1024;
// Before that stretch, a process appends this share of the stretch before it measures the file
// again: up to this many processes appending at once cannot run past the stretch together.
constexpr uint64_t kWritersAtOnce = 16;

// How long a batch waits for other processes' locks: a rotation under way, or the holders of
// the shared lock giving it up once their watch threads have run.
constexpr int kLockWaitMs = 2000;
// After another process kept the exclusive lock that long (a stopped process, say), the bound
// waits for it: batches near the bound try once and append all the same, for this long.
constexpr int64_t kRefusedPauseNs = 10LL * 1000 * 1000 * 1000;

// Rounds of following the path and moving the file aside, should other processes keep moving
// it under this one.
constexpr int kTries = 8;

// Where the last stretch before the bound begins, and what a process may append before it
// measures the file again.
struct Zones {
    uint64_t limit;     // UINT64_MAX: no bound
    uint64_t nearFrom;  // the first byte of the last stretch
    uint64_t grant;
};

Zones ZonesOf(uint64_t limit) {
    if (limit == 0) return {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    const uint64_t stretch = std::min(std::max(limit / kNearShare, kNearLeast), limit / 2);
    return {limit, limit - stretch, std::max<uint64_t>(stretch / kWritersAtOnce, 1)};
}

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int LogFile::Begin(const std::string& path, uint64_t limit, size_t bytes) {
    // The file is the path's, the shared lock keeps it there, the budget holds the batch, and
    // the path was looked at lately.
    if (m_fd >= 0 && !m_stale && m_shared && bytes <= m_budget &&
        NowNs() - m_lookedAt < kFollowWithinMs * 1000000LL) {
        return m_fd;
    }
    return Prepare(path, limit, bytes);
}

void LogFile::End(size_t written) {
    m_budget -= std::min<uint64_t>(m_budget, written);
    if (m_batchLocked) {
        UnlockLogFile(m_fd);
        m_batchLocked = false;
    }
}

int LogFile::Prepare(const std::string& path, uint64_t limit, size_t bytes) {
    const Zones zones = ZonesOf(limit);
    for (int tries = 0; tries < kTries; ++tries) {
        struct stat st;
        // A watched file is looked at before its lock is chosen; one without a watch under the
        // lock of its batch alone, chosen by what its last batch found.
        if (m_fd < 0 || m_wd >= 0) {
            m_lookedAt = NowNs();
            if (m_fd >= 0 && !PathNamesHeld(path, &st)) Close();
            if (m_fd < 0 && !Open(path, &st)) return -1;
            m_stale = false;
            m_near = uint64_t(st.st_size) + bytes > zones.nearFrom;
        }
        if (!m_near && m_wd >= 0) {
            // Far from the bound and watched: the shared lock stays, so the batches that
            // follow go out without a look at the path.
            if (!m_shared) {
                // A process moving the file aside holds the exclusive lock a moment.
                if (!LockLogFile(m_fd, LogLock::Shared, kLockWaitMs)) return m_fd;
                m_shared = true;
                if (!PathNamesHeld(path, &st)) continue;  // it was moved while this one waited
                if (uint64_t(st.st_size) + bytes > zones.nearFrom) continue;
            }
            m_budget = std::max<uint64_t>(zones.grant, bytes);
            return m_fd;
        }
        // Near the bound, or not watched: this batch takes a lock of its own, exclusive near
        // the bound. The shared lock kept so far goes (taking the exclusive one drops it).
        const LogLock kind = m_near ? LogLock::Exclusive : LogLock::Shared;
        if (m_shared) {
            if (kind == LogLock::Exclusive) UnlockLogFile(m_fd);
            m_shared = false;
            m_batchLocked = kind == LogLock::Shared;
        }
        if (!m_batchLocked) {
            const bool refusedLately =
                m_exclusiveRefusedAt != 0 && NowNs() - m_exclusiveRefusedAt < kRefusedPauseNs;
            const int wait = kind == LogLock::Exclusive && refusedLately ? 0 : kLockWaitMs;
            if (!LockLogFile(m_fd, kind, wait)) {
                // Another process keeps its lock: the records are appended all the same rather
                // than lost, and the bound waits for that process.
                if (kind == LogLock::Exclusive && wait > 0) m_exclusiveRefusedAt = NowNs();
                return m_fd;
            }
            m_batchLocked = true;
        }
        if (kind == LogLock::Exclusive) m_exclusiveRefusedAt = 0;
        if (!PathNamesHeld(path, &st)) {
            End(0);
            Close();
            continue;
        }
        m_near = uint64_t(st.st_size) + bytes > zones.nearFrom;
        if (kind == LogLock::Shared) {
            if (!m_near) return m_fd;
            End(0);  // came near the bound meanwhile: the exclusive lock, in the next round
            continue;
        }
        if (uint64_t(st.st_size) < zones.limit) return m_fd;
        switch (RotateLogFile(m_fd, path)) {
            case LogRotation::Rotated:
            case LogRotation::AlreadyRotated:
                End(0);
                Close();
                continue;  // the next round opens the path's new file
            case LogRotation::Failed:
                StartAgain(path, errno);
                m_near = false;
                return m_fd;
        }
    }
    return m_fd;
}

bool LogFile::PathNamesHeld(const std::string& path, struct stat* st) const {
    return lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode) && st->st_dev == m_dev &&
           st->st_ino == m_ino && st->st_uid == m_owner && st->st_nlink == 1;
}

// O_NOFOLLOW and the owner/type check refuse a path that someone else planted under /tmp;
// O_NONBLOCK keeps a planted FIFO from blocking the open. A second link means the name may be
// a hard link to another of the user's files, which the log would then grow into.
bool LogFile::Open(const std::string& path, struct stat* st) {
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const uid_t owner = geteuid();
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != owner || st->st_nlink != 1) {
        close(fd);
        return false;
    }
    m_fd = fd;
    m_dev = st->st_dev;
    m_ino = st->st_ino;
    m_owner = owner;
    m_wd = m_watch.Add(fd, path, m_dev, m_ino);
    m_stale = false;
    m_shared = false;
    m_budget = 0;
    return true;
}

void LogFile::StartAgain(const std::string& path, int why) {
    if (ftruncate(m_fd, 0) != 0) return;  // it grows on; the next batch near the bound tries again
    char stamp[32] = "";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        snprintf(stamp, sizeof(stamp), "%.2d/%.2d %.2d:%.2d:%.2d ", local.tm_mday, local.tm_mon + 1,
                 local.tm_hour, local.tm_min, local.tm_sec);
    }
    char note[512];
    const int n = snprintf(
        note, sizeof(note), "%s[%d-%ld] WRN: the log is not moved to \"%s\": %s; it starts again\n",
        stamp, static_cast<int>(CurrentProcessId()), static_cast<long>(pthread_self()),
        RotatedLogPath(path).c_str(), strerror(why));
    if (n > 0 && write(m_fd, note, std::min(sizeof(note) - 1, size_t(n))) < 0) {
        // The records of the batch follow all the same.
    }
}

void LogFile::Changed(int wd, uint32_t mask) {
    if (m_fd < 0 || (wd != -1 && wd != m_wd)) return;
    m_stale = true;
    if (m_shared) {
        UnlockLogFile(m_fd);
        m_shared = false;
    }
    if (wd == m_wd && (mask & IN_IGNORED) != 0) m_wd = -1;
}

void LogFile::Close() {
    if (m_fd < 0) return;
    m_watch.Remove(m_wd);
    close(m_fd);  // its locks go with it
    ForgetFile();
}

void LogFile::ForgetFile() {
    m_fd = -1;
    m_wd = -1;
    m_stale = false;
    m_shared = false;
    m_batchLocked = false;
    m_near = false;
    m_budget = 0;
}

void LogFile::ForgetInChild() {
    // Closing the child's copy keeps the parent's lock: it belongs to the parent's open file.
    if (m_fd >= 0) close(m_fd);
    ForgetFile();
    m_watch.ForgetInChild();
}
