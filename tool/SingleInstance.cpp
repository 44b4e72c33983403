#include "tool/SingleInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "monitord/ToolLockPath.h"
#include "runtime/IpcOwnership.h"
#include "tool/ToolLog.h"

namespace hm {

namespace {

// The descriptor of a failed attempt is closed; the owner's stays open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

SingleState Refused(const std::string& path, const struct stat& st) {
    std::string what = DescribeFileObject(st);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
        what += ", " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " links";
    }
    ToolLog("check_single_on(): lock file \"%s\" refused: %s; expected a regular file of %s "
            "with one link",
            path.c_str(), what.c_str(), DescribeUser(geteuid()).c_str());
    return SingleState::Failed;
}

// What is at the path, when the open refused it.
SingleState RefusedPath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        perror("open in check_single_on()");
        return SingleState::Failed;
    }
    return Refused(path, st);
}

}  // namespace

std::string SingleInstancePath() {
    std::string why;
    const std::string path = ToolLockPath(&why);
    if (!why.empty()) ToolLog("the single-instance lock is %s: %s", path.c_str(), why.c_str());
    return path;
}

SingleState CheckSingleOn(const std::string& path) {
    Fd file;
    // Without blocking: a FIFO planted at the path would otherwise hold the open until some
    // process reads it. Its kind is checked before anything else is done with it.
    file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (file.fd < 0) {
        // A FIFO that nobody reads, a link, a folder.
        if (errno == ENXIO || errno == ELOOP || errno == EISDIR) return RefusedPath(path);
        perror("open in check_single_on()");
        return SingleState::Failed;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        perror("fstat in check_single_on()");
        return SingleState::Failed;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        return Refused(path, st);
    }
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        perror("fcntl");
        return SingleState::Failed;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(file.fd, F_SETLK, &lock) != 0) {
        if (errno == EACCES || errno == EAGAIN) return SingleState::Another;
        perror("write_lock");
        return SingleState::Failed;
    }
    if (ftruncate(file.fd, 0) != 0) {
        perror("ftruncate");
        return SingleState::Failed;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (write(file.fd, text, static_cast<size_t>(n)) != n) {
        perror("write in check_single_on()");
        return SingleState::Failed;
    }
    file.release();  // the lock lasts exactly as long as the process
    return SingleState::Owner;
}

}  // namespace hm
