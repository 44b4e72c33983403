// The log file among the user's processes. Several processes append to one log, and any of
// them may find it full and move it aside: the file at `path` becomes `path` + ".1" (an older
// ".1" goes) and the next record starts a new file.
//
// The file's own lock (flock) keeps that safe. A process that appends without looking at the
// path holds the shared lock on the file for as long as it does so; moving the file aside takes
// the exclusive lock, so no record goes into a file after it was renamed. The records written
// close to the bound take the exclusive lock too, so that each is measured against the file's
// true size and the file passes its bound by one batch of records at most. Whoever waits for
// the exclusive lock touches the file's times: every holder's watch sees the change and gives
// its shared lock up (LogWatch).
#pragma once

#include <string>

enum class LogLock { Shared, Exclusive };

// Takes the lock on the caller's open file `fd`, waiting at most `waitMs` for other processes
// to give theirs up; true once held. Taking the exclusive lock while holding the shared one
// gives the shared one up first.
bool LockLogFile(int fd, LogLock kind, int waitMs);
void UnlockLogFile(int fd);

enum class LogRotation {
    Rotated,         // the held file is now path + ".1"
    AlreadyRotated,  // another process moved it; the path names another file, or none
    Failed,          // the rename was refused (errno tells why)
};

// Moves the caller's file `fd` aside, if `path` still names it. The caller holds the exclusive
// lock on it.
LogRotation RotateLogFile(int fd, const std::string& path);

// The name the full file takes.
std::string RotatedLogPath(const std::string& path);
