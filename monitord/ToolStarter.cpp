/*
 * Start first probes the tool's lock file. If another process holds a write lock on it, the
 * running tool is brought to the front; otherwise the app is launched through OpenCommand and its
 * pid is recorded. Reap polls each recorded pid without blocking and drops those that have exited
 * or are no longer children, so Running counts the launches still alive. The constructor passes
 * the app path and the program to MapApp before any Start launches.
 */
#include "monitord/ToolStarter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monitord/AgentLog.h"
#include "platform/activate/AppActivator.h"
#include "platform/launch/OpenCommand.h"

namespace hm {

bool ToolLockHeld(const std::string& path) {
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps the open from waiting on a
    // FIFO. A missing file means no tool holds the lock.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // Only a regular file owned by the effective user can count as held.
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    // With l_start and l_len zero, F_GETLK asks about the whole file. l_type stays F_UNLCK unless
    // another process holds a conflicting lock; a lock held by this process itself is not
    // reported.
    const bool held = ours && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

ToolStarter::ToolStarter(const std::string& program, std::string lockPath)
    : m_lockPath(std::move(lockPath)) {
    hmplat::OpenCommand::MapApp(kToolApp, program);
}

void ToolStarter::Start() {
    if (ToolLockHeld(m_lockPath)) {
        AgentLog("HollowmereTool is running: bringing it to the front");
        hmplat::AppActivator::BringToFront(kToolBundleId);
        return;
    }
    pid_t pid = -1;
    const int rc = hmplat::OpenCommand::Launch(kToolApp, {}, &pid);
    if (rc != 0) {
        // rc is read as an errno value for strerror.
        AgentLog("open %s failed: %s", kToolApp, std::strerror(rc));
        return;
    }
    AgentLog("open %s: started %s as %d", kToolApp, hmplat::OpenCommand::ProgramFor(kToolApp).c_str(),
             static_cast<int>(pid));
    m_children.push_back(pid);
}

void ToolStarter::Reap() {
    for (auto it = m_children.begin(); it != m_children.end();) {
        int status = 0;
        const pid_t r = waitpid(*it, &status, WNOHANG);
        // ECHILD means the pid is no longer a child of this process, so it is dropped rather than
        // polled for ever.
        const bool gone = r == *it || (r < 0 && errno == ECHILD);
        it = gone ? m_children.erase(it) : std::next(it);
    }
}

}  // namespace hm
