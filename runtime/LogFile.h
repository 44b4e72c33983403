// The log file as this process holds it: opened once and kept open across records, so that a
// batch of records costs one append. What would otherwise need a look at the path for every
// batch comes without a system call: the watch (LogWatch) reports a file moved, removed,
// replaced or changed, and another process's wish to move it aside; the file's size is counted
// from this process's own appends and measured again now and then, more often as the bound
// comes near. The shared lock that this process keeps on the file (LogRotation.h) guarantees
// that the file is not moved aside under its appends. Without a watch (a child of fork, no
// inotify) each batch looks at the path under a lock of its own. The watch's thread may run
// late on a busy machine, so a watched file is also looked at again by the first batch that
// begins kFollowWithinMs after the last look: a batch begun that long after a move, removal or
// replacement goes into the path's file (a clock read per batch, no system call).
//
// Everything here runs under the logger's file lock: each Begin is followed by one End, and
// the watch's reports come in through Changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/LogWatch.h"

class LogFile {
public:
    static constexpr int kFollowWithinMs = 10;

    explicit LogFile(LogWatch::Handler watchHandler) : m_watch(watchHandler) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The descriptor to append a batch of `bytes` to, or -1 when the path offers no file the
    // log may use (the batch is then not written to a file). `limit` is the bound (0: none):
    // a file past it is moved aside (or, when it cannot be, started again) before the batch.
    int Begin(const std::string& path, uint64_t limit, size_t bytes);
    // Ends the batch Begin started: `written` bytes went into the file.
    void End(size_t written);

    // The watch saw a change of watch `wd` (-1: of any).
    void Changed(int wd, uint32_t mask);
    // Lets go of the file (a new path, or no more logging).
    void Close();
    // In a child of fork: the descriptor, its lock and the watch are the parent's.
    void ForgetInChild();
    // Hands the watch's news over now (see LogWatch::Drain); not under the file lock.
    void DrainWatch() { m_watch.Drain(); }

private:
    // Back to the state of no file held (the descriptor already closed or not this process's).
    void ForgetFile();
    // The slow way to a batch's descriptor: follows the path, takes the lock the batch needs,
    // moves a full file aside.
    int Prepare(const std::string& path, uint64_t limit, size_t bytes);
    // The path still names the held file, and it still passes the checks of its opening; its
    // status into `st`.
    bool PathNamesHeld(const std::string& path, struct stat* st) const;
    bool Open(const std::string& path, struct stat* st);
    // The full file could not be moved aside (another user's ".1" in a shared folder, say):
    // it is emptied and starts with the reason. Under the exclusive lock.
    void StartAgain(const std::string& path, int why);

    LogWatch m_watch;
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    uid_t m_owner = 0;
    int m_wd = -1;               // the watch on it, -1: not watched
    bool m_stale = false;        // the watch saw a change the path has not been checked for
    bool m_shared = false;       // the shared lock is kept between batches
    bool m_batchLocked = false;  // the batch under way took a lock of its own
    bool m_near = false;         // the last look found the file in the stretch before the bound
    uint64_t m_budget = 0;       // bytes this process may append before measuring again
    int64_t m_exclusiveRefusedAt = 0;  // when another process last kept the exclusive lock from us
    int64_t m_lookedAt = 0;            // when the path was last looked at
};
