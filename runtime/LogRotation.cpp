#include "runtime/LogRotation.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

std::string RotatedLogPath(const std::string& path) { return path + ".1"; }

LogRotation RotateLogFile(int fd, const std::string& path) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? LogRotation::Busy : LogRotation::Failed;
    struct stat held, named;
    LogRotation result = LogRotation::Rotated;
    if (fstat(fd, &held) != 0) {
        result = LogRotation::Failed;
    } else if (lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
               named.st_ino != held.st_ino) {
        result = LogRotation::AlreadyRotated;
    } else if (rename(path.c_str(), RotatedLogPath(path).c_str()) != 0) {
        result = LogRotation::Failed;
    }
    const int saved = errno;
    flock(fd, LOCK_UN);
    errno = saved;
    return result;
}
