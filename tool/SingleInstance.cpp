#include "tool/SingleInstance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

bool Acceptable(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

SingleState Refused() {
    std::fprintf(stderr, "check_single_on(): lock file refused\n");
    return SingleState::Failed;
}

}  // namespace

std::string SingleInstancePath() {
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/HollowmereTool.lock";
    return "/tmp/HollowmereTool-" + std::to_string(geteuid()) + ".lock";
}

SingleState CheckSingleOn(const std::string& path) {
    Fd file;
    // Without blocking: a FIFO planted at the path would otherwise hold the open until some
    // process reads it. Its kind is checked before anything else is done with it.
    file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (file.fd < 0) {
        if (errno == ENXIO) return Refused();  // a FIFO that nobody reads
        perror("open in check_single_on()");
        return SingleState::Failed;
    }
    if (!Acceptable(file.fd)) return Refused();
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
