// Small helpers of the runtime tests: capture of standard error, file reading, and child
// processes synchronised through pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

#include "tests/common/ForkedChild.h"
#include "tests/common/WaitUntil.h"

std::string ReadFileText(const std::string& path);

// Redirects standard error into a file for its lifetime.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Text() const;

private:
    int m_saved;
    std::string m_path;
};

// A pipe used to pass single bytes between a parent and a forked child.
class SyncPipe {
public:
    SyncPipe();
    ~SyncPipe();
    void Signal(char c = 'x');
    // The byte read, or 0 when the other end closed or the deadline passed.
    char WaitFor(int timeoutMs = 10000);
    void CloseRead();
    void CloseWrite();

private:
    int m_fd[2];
};

using hmtest::WaitUntil;

// Waits until the thread with kernel id `tid` (0: not yet known) sleeps in the kernel, as a
// thread blocked in a wait does; false when the deadline passes first.
bool WaitUntilBlocked(const std::atomic<pid_t>& tid, int timeoutMs = 10000);

using hmtest::ForkChild;
using hmtest::WaitChild;
