// One measurement in a forked child of the benchmark, so that each module it loads has a
// process to itself; the child's findings come back through a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace hmbench {

// The child runs child(writeFd) and exits with what it returns; the parent reads through
// read(readFd). True when the read succeeded and the child exited 0; false too when the pipe or
// the fork could not be made.
template <typename Child, typename Read>
bool RunForked(Child child, Read read) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        _exit(child(fds[1]));
    }
    close(fds[1]);
    const bool readOk = read(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return readOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hmbench
