/*
 * Runs the virtual token server as a child process on a private bus directory and sends it control
 * commands. Start creates the directory, spawns the server with a pipe's write end as its ready
 * descriptor, waits for "ready", then exports the directory in HOLLOWMERE_VUSB_DIR. Control and
 * Stop both reach the server through that directory, and Stop also reaps the child.
 */
#include "tests/tokencmd/VirtualTokenProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vtoken/ControlClient.h"

extern char** environ;

VirtualTokenProcess::VirtualTokenProcess() = default;

VirtualTokenProcess::~VirtualTokenProcess() { Stop(); }

bool VirtualTokenProcess::Start(std::string* error) {
    char templ[] = "/tmp/hm-vbus-XXXXXX";
    if (!mkdtemp(templ)) {
        *error = "mkdtemp failed";
        return false;
    }
    m_dir = templ;
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    std::vector<std::string> words = {
        HM_VTOKEN_PROGRAM,     "serve", "--dir", m_dir, "--fresh", "--ready-fd",
        std::to_string(fds[1])};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child must not hold the read end, so only the parent reads the ready line.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&m_pid, HM_VTOKEN_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent's write end is closed, a server that exits without writing gives end of file
    // and a failed start instead of a wait for the full 20 s.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *error = "spawn failed";
        return false;
    }
    // Wait for the server's ready line, with a deadline.
    struct pollfd pfd = {fds[0], POLLIN, 0};
    char buf[16] = {};
    // At most 15 bytes are read so buf stays terminated; only the first five must be "ready".
    bool ready = poll(&pfd, 1, 20000) == 1 && read(fds[0], buf, sizeof buf - 1) > 0 &&
                 std::strncmp(buf, "ready", 5) == 0;
    close(fds[0]);
    if (!ready) {
        *error = "virtual token did not get ready";
        Stop();
        return false;
    }
    setenv("HOLLOWMERE_VUSB_DIR", m_dir.c_str(), 1);
    return true;
}

void VirtualTokenProcess::Stop() {
    if (m_pid <= 0) return;
    std::string reply;
    // A server that cannot be reached for the stop command is sent SIGTERM, and waitpid then reaps
    // it either way.
    if (!vtoken::SendControl(m_dir, "- stop", &reply)) kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    // Resetting the pid makes a later Stop, such as the destructor's, return at once.
    m_pid = -1;
}

std::string VirtualTokenProcess::Control(const std::string& command) {
    std::string reply;
    vtoken::SendControl(m_dir, "- " + command, &reply);
    return reply;
}
