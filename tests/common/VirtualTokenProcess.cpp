#include "tests/common/VirtualTokenProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vtoken/ControlClient.h"

extern char** environ;

namespace {

constexpr int kReadyDeadlineMs = 20000;

// A module this process loaded watches the bus folder it first saw for as long as it stays
// loaded (past C_Finalize): a token started after the last one stopped serves on that same
// folder, so the module sees the one go and the other come as a real bus would show them.
// A token started beside a running one gets a folder of its own.
std::mutex g_busMutex;
std::string g_idleBus;

std::string TakeBusDir() {
    std::lock_guard<std::mutex> lock(g_busMutex);
    std::string dir;
    dir.swap(g_idleBus);
    if (!dir.empty()) return dir;
    char pattern[] = "/tmp/hm-vbus-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

void ReturnBusDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_busMutex);
    if (g_idleBus.empty()) g_idleBus = dir;
}

}  // namespace

VirtualTokenProcess::~VirtualTokenProcess() { Stop(); }

bool VirtualTokenProcess::Fail(std::string* error, const char* why) {
    if (error != nullptr) *error = why;
    return false;
}

bool VirtualTokenProcess::StartPressingOk(std::string* error) {
    if (!Start(error)) return false;
    if (Control("buttons auto-ok").rfind("OK", 0) == 0) return true;
    return Fail(error, "the virtual token refused \"buttons auto-ok\"");
}

bool VirtualTokenProcess::Start(std::string* error) {
    if (m_pid > 0) return true;
    m_dir = TakeBusDir();
    if (m_dir.empty()) return Fail(error, "mkdtemp failed");
    setenv("HOLLOWMERE_VUSB_DIR", m_dir.c_str(), 1);
    int ready[2];
    if (pipe(ready) != 0) {
        ReturnBusDir(m_dir);
        return Fail(error, "pipe failed");
    }
    std::vector<std::string> words = {
        HM_VTOKEN_PROGRAM, "serve", "--dir", m_dir, "--ready-fd", std::to_string(ready[1])};
    for (const std::string& device : m_options.devices) {
        words.push_back("--device");
        words.push_back(device);
    }
    words.insert(words.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
        m_pid = -1;
        close(ready[0]);
        ReturnBusDir(m_dir);
        return Fail(error, "spawn failed");
    }
    // The server writes "ready" once its sockets exist; EOF means it failed.
    struct pollfd pfd = {ready[0], POLLIN, 0};
    char buf[16] = {};
    const bool ok = poll(&pfd, 1, kReadyDeadlineMs) == 1 &&
                    read(ready[0], buf, sizeof buf - 1) > 0 && std::strncmp(buf, "ready", 5) == 0;
    close(ready[0]);
    if (!ok) {
        Stop();
        return Fail(error, "virtual token did not get ready");
    }
    return true;
}

void VirtualTokenProcess::Stop() {
    if (m_pid <= 0) return;
    std::string reply;
    if (!vtoken::SendControl(m_dir, "- stop", &reply)) kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    ReturnBusDir(m_dir);
}

std::string VirtualTokenProcess::Control(const std::string& command, const std::string& location) {
    std::string reply;
    vtoken::SendControl(m_dir, location + " " + command, &reply);
    return reply;
}

long VirtualTokenProcess::Stat(const std::string& name, const std::string& location) {
    const std::string reply = Control("stats", location);
    const size_t at = reply.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + name.size() + 2);
}

long VirtualTokenProcess::KeyUses(const std::string& kind, const std::string& keyId,
                                  const std::string& location) {
    const std::string reply = Control("key-uses " + kind + " " + keyId, location);
    return reply.rfind("OK ", 0) == 0 ? std::atol(reply.c_str() + 3) : -1;
}
