/*
 * Opens a named FIFO for replies and reads from it with a timeout, and sends a close request down
 * a second FIFO named in the module config. Both refuse a path that is not a FIFO owned by this
 * user with no group or other permission bits. The check is made on the name before opening and on
 * the opened descriptor after. Open must precede Read; Close and the destructor release both
 * descriptors.
 */
#include "token/PromptReplyFifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"

namespace {

// A FIFO of ours that nobody else can open.
bool Trusted(const struct stat& st) {
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

PromptReplyFifo::PromptReplyFifo(std::string path) : m_path(std::move(path)) {}

PromptReplyFifo::~PromptReplyFifo() { Close(); }

bool PromptReplyFifo::Open() {
    Close();
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0) {
        HM_LOG_INFO(" %s exist", m_path.c_str());
        if (!Trusted(st)) {
            HM_LOG_ERROR("refusing %s: not an owner-only FIFO of this user", m_path.c_str());
            return false;
        }
    } else if (mkfifo(m_path.c_str(), 0600) != 0 && errno != EEXIST) {
        HM_LOG_ERROR("Create %s failed", m_path.c_str());
        return false;
    }
    // O_NONBLOCK lets the read end open without waiting for a writer; O_NOFOLLOW refuses a
    // symbolic link.
    m_readFd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (m_readFd < 0) return false;
    // Check what was opened, not what the name pointed to before.
    if (fstat(m_readFd, &st) != 0 || !Trusted(st)) {
        Close();
        return false;
    }
    // This write end of the process's own keeps the FIFO from reporting end-of-file when an
    // outside writer closes. If it fails to open, Open still succeeds, and Read then treats
    // end-of-file as an error.
    m_keepFd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    return true;
}

ssize_t PromptReplyFifo::Read(uint8_t* buffer, size_t max, int timeoutMs) {
    if (m_readFd < 0 || !buffer) return -1;
    for (;;) {
        struct pollfd pfd = {m_readFd, POLLIN, 0};
        int n = poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // 0 means the timeout passed with nothing to read.
        if (n == 0) return 0;
        ssize_t got = read(m_readFd, buffer, max);
        if (got > 0) return got;
        if (got < 0 && errno != EAGAIN && errno != EINTR) return -1;
        // Without our own write end a closed writer would wake poll at once; we hold one.
        if (got == 0 && m_keepFd < 0) return -1;
    }
}

void PromptReplyFifo::Close() {
    if (m_keepFd >= 0) close(m_keepFd);
    if (m_readFd >= 0) close(m_readFd);
    m_keepFd = m_readFd = -1;
}

void PromptReplyFifo::Unlink() { unlink(m_path.c_str()); }

int SendPromptClose() {
    const char* path = GetModuleConfig().promptCloseFifo;
    // Like the reply FIFO: made owner-only when missing, refused when of another kind or owner.
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (!Trusted(st)) {
            HM_LOG_ERROR("refusing %s: not an owner-only FIFO of this user", path);
            return -1;
        }
    } else if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        HM_LOG_ERROR("Create %s failed", path);
        return -1;
    }
    // When no reader holds the FIFO open, this non-blocking open fails and the function returns
    // -1.
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        HM_LOG_ERROR("Open /tmp/C7700VRAN failed!");
        return -1;
    }
    if (fstat(fd, &st) == 0 && Trusted(st)) {
        // Six bytes: the word and its terminating NUL.
        ssize_t written = write(fd, "close", 6);
        (void)written;
    }
    return close(fd);
}
