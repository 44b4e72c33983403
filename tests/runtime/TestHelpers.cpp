/*
 * Implements the runtime test helpers: reading a whole file, polling /proc until a thread sleeps,
 * redirecting standard error into a temporary file, and a pipe for one-byte signals between a
 * parent and a forked child. StderrCapture swaps descriptor 2 for its lifetime and restores it on
 * destruction. SyncPipe ends are set to -1 once closed, or when pipe() fails, so later closes skip
 * them.
 */
#include "TestHelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

std::string ReadFileText(const std::string& path) {
    // A path that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool WaitUntilBlocked(const std::atomic<pid_t>& tid, int timeoutMs) {
    return WaitUntil(
        [&] {
            // A tid of 0 means the thread has not stored its id yet, so polling goes on.
            if (tid.load() == 0) return false;
            // The state is the field after the command name, which ends with the last ')'.
            std::string stat = ReadFileText("/proc/self/task/" + std::to_string(tid.load()) +
                                            "/stat");
            // Searching from the end copes with a command name holding ')'; in "12 (a) b) S" the
            // state sits two characters past the last ')'.
            size_t end = stat.rfind(')');
            return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
        },
        timeoutMs);
}

StderrCapture::StderrCapture() {
    char path[] = "/tmp/rt_stderr_XXXXXX";
    int fd = mkstemp(path);
    m_path = path;
    // Flushing first sends output buffered before the swap to the old standard error rather than
    // to the file.
    fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture() {
    // Flushing before restoring keeps buffered output in the capture file.
    fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    // The file is removed here, so Text() only works while the capture lives.
    unlink(m_path.c_str());
}

std::string StderrCapture::Text() const { return ReadFileText(m_path); }

SyncPipe::SyncPipe() {
    if (pipe(m_fd) != 0) m_fd[0] = m_fd[1] = -1;
}

SyncPipe::~SyncPipe() {
    CloseRead();
    CloseWrite();
}

void SyncPipe::Signal(char c) {
    if (write(m_fd[1], &c, 1) != 1) perror("SyncPipe::Signal");
}

char SyncPipe::WaitFor(int timeoutMs) {
    struct pollfd p = {m_fd[0], POLLIN, 0};
    // A timeout or a poll error returns 0, the same as a closed writer.
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    char c = 0;
    if (read(m_fd[0], &c, 1) != 1) return 0;
    return c;
}

void SyncPipe::CloseRead() {
    if (m_fd[0] >= 0) close(m_fd[0]);
    m_fd[0] = -1;
}

void SyncPipe::CloseWrite() {
    if (m_fd[1] >= 0) close(m_fd[1]);
    m_fd[1] = -1;
}

