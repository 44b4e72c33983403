// Moving a full log file aside: the file at `path` becomes `path` + ".1" (an older ".1" goes),
// so that the next record starts a new file. Several processes append to one log, and two of
// them may find it full at once; the file is renamed only while the caller's descriptor still
// is the file at the path, checked under a lock on that very file, so that a second process
// never moves aside the fresh file the first one started (which would drop the ".1" file).
#pragma once

#include <string>

enum class LogRotation {
    Rotated,         // the held file is now path + ".1"
    AlreadyRotated,  // another process moved it; the path names another file, or none
    Busy,            // another process is moving it right now
    Failed,          // the rename was refused (errno tells why)
};

// `fd` is the caller's descriptor of the log file it found full.
LogRotation RotateLogFile(int fd, const std::string& path);

// The name the full file takes.
std::string RotatedLogPath(const std::string& path);
