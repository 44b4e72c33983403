// A forked child that runs a function of the test and leaves with its result as exit status:
// for the tests of what a child inherits over fork. A program of its own runs in a
// PipedProcess instead.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace hmtest {

inline pid_t ForkChild(const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// Waits for the child; its exit status, or -1 when it did not exit normally.
inline int WaitChild(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hmtest
