// Starting the tool: the lock probe against a lock that another process holds, one start per
// call through the "open" stand-in, activation instead of a start while the lock is held, and
// reaping.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "monitord/AgentLog.h"
#include "monitord/ToolLockPath.h"
#include "monitord/ToolStarter.h"
#include "tests/common/PrivateUserFolder.h"

namespace {

// A child process that holds the write lock on `path` until Release().
class LockHolder {
public:
    // The ready pipe carries one byte from the child, 'y' if it took the lock. The child blocks on
    // the release pipe until the parent closes its end. A separate process is needed because fcntl
    // locks belong to a process: a probe from the process that holds the lock does not see its own
    // lock.
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        // If a pipe cannot be made, no child starts and locked() stays false.
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);  // so the parent's close reads as the end
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
            // A zeroed flock covers the whole file: start 0 and length 0, which means up to the
            // end and beyond.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            // read returns 0 once the parent closes its end. The child then exits, and that drops
            // the lock.
            if (read(release[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char ok = 'n';
        // A read that gets no byte, as when the child has died, counts as not locked.
        m_locked = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    void Release() {
        // After the first call m_pid is -1, so the destructor's later call does nothing.
        if (m_pid <= 0) return;
        close(m_release);
        // Closing the write end wakes the child. Waiting for it means the lock is gone and no
        // zombie is left when Release returns.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

// Polls every 10 ms and gives up after 20 seconds, returning false.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A file that does not exist yet reads as 0 lines, because the first getline fails.
int Lines(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The runtime folder when it is an owner-only folder of this user; else the user's own folder,
// made owner-only; /tmp only when the user has no folder of their own, and then with the reason.
TEST(ToolStarter, LockPathFollowsTheToolsRule) {
    const std::string folder = hmtest::PrivateUserFolder();
    if (folder.empty()) GTEST_SKIP() << "the home folder is not the namespace's own";
    const std::string own = folder + "/HollowmereTool.lock";
    // mkdtemp makes the folder with mode 0700, owned by this user, which is the first case's
    // state.
    char made[] = "/tmp/hm-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string runtime = made;
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // the runtime folder's state
        std::string path;
        const char* why;  // part of the reason, or "" for none
    };
    const Case cases[] = {
        {"owner-only runtime folder", [&] { return chmod(made, 0700) == 0; },
         runtime + "/HollowmereTool.lock", ""},
        {"no runtime folder set", [] { return unsetenv("XDG_RUNTIME_DIR") == 0; }, own, ""},
        {"runtime folder open to others", [&] { return chmod(made, 01777) == 0; }, own,
         "is not an owner-only folder of this user"},
        {"runtime folder of another user",
         [&] { return chmod(made, 0700) == 0 && chown(made, 4321, 4321) == 0; }, own,
         "is not an owner-only folder of this user"},
        {"runtime folder a link to an own one",
         [&] {
             // This case first gives the folder back to this user, since the case before tried to
             // hand it to uid 4321. Only the link itself differs from the owner-only case.
             return chown(made, geteuid(), getegid()) == 0 && chmod(made, 0700) == 0 &&
                    symlink(made, "/tmp/hm-runtime-link") == 0 &&
                    setenv("XDG_RUNTIME_DIR", "/tmp/hm-runtime-link", 1) == 0;
         },
         own, "is not an owner-only folder of this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the variable pointing at the temporary folder. The second case
        // then removes the variable.
        setenv("XDG_RUNTIME_DIR", made, 1);
        // Handing the folder to uid 4321 fails without privilege. A failed prepare is accepted
        // only for that case.
        if (!c.prepare()) {
            // Only a real root can give a folder to another uid.
            EXPECT_NE(std::string(c.name).find("another user"), std::string::npos);
            continue;
        }
        std::string why;
        EXPECT_EQ(hm::ToolLockPath(&why), c.path);
        // An empty reason in the table means ToolLockPath must leave the reason empty.
        if (c.why[0] == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    unlink("/tmp/hm-runtime-link");
    // Gives the folder back to this user so it can be removed.
    chown(made, geteuid(), getegid());
    rmdir(made);
    unsetenv("XDG_RUNTIME_DIR");

    struct stat st {};
    // The earlier calls left the user's own folder as a real directory with mode 0700.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::filesystem::remove_all(folder);
    // With the user's folder replaced by a link, the folder is refused as well. The path falls
    // back to /tmp with the effective uid in its name, e.g. /tmp/HollowmereTool-1000.lock for uid
    // 1000.
    ASSERT_EQ(symlink("/tmp", folder.c_str()), 0);
    std::string why;
    EXPECT_EQ(hm::ToolLockPath(&why), "/tmp/HollowmereTool-" + std::to_string(geteuid()) + ".lock");
    EXPECT_NE(why.find("refusing \"" + folder + "\": a symbolic link"), std::string::npos) << why;
    unlink(folder.c_str());
}

// With XDG_RUNTIME_DIR=/tmp, another user's lock file at /tmp/HollowmereTool.lock, held by that
// user, neither passes for the running tool nor stands in for the tool's own lock.
TEST(ToolStarter, AnotherUsersLockFileInASharedRuntimeFolderIsNotTheTools) {
    if (hmtest::PrivateUserFolder().empty()) GTEST_SKIP() << "the home folder is not the namespace's own";
    const std::string planted = "/tmp/HollowmereTool.lock";
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        close(release[1]);
        char ok = 'n';
        // The group is set before the user, since the process can no longer change its group once
        // it has left root.
        if (setgid(4321) == 0 && setuid(4321) == 0) {
            const int fd = open(planted.c_str(), O_RDWR | O_CREAT, 0666);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            // fchmod sets 0666 after open because the umask may have removed bits from open's
            // mode. The child then holds a write lock on the file.
            ok = fd >= 0 && fchmod(fd, 0666) == 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        } else {
            // 'u' tells the parent that the user switch failed. The parent then skips instead of
            // failing.
            ok = 'u';
        }
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        if (read(release[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    if (ok == 'u') {
        close(release[1]);
        waitpid(other, nullptr, 0);
        GTEST_SKIP() << "no second user here (becoming one needs a real root)";
    }
    ASSERT_EQ(ok, 'y');

    // /tmp is open to all users and fails the owner-only rule, so the path moves to the user's own
    // folder.
    setenv("XDG_RUNTIME_DIR", "/tmp", 1);
    const std::string path = hm::ToolLockPath();
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_NE(path, planted);
    EXPECT_EQ(path, hmtest::PrivateUserFolder() + "/HollowmereTool.lock");
    // The planted file is locked, but it is not at the returned path, so the probe reports no
    // tool.
    EXPECT_FALSE(hm::ToolLockHeld(path)) << "no tool runs";
    {
        // A child process locks the tool's own path, as a running tool would. The holder releases
        // it at the end of the block.
        LockHolder tool(path);
        ASSERT_TRUE(tool.locked()) << "the tool could not take its own lock";
        EXPECT_TRUE(hm::ToolLockHeld(path));
    }
    // Closing the release pipe lets the other user's child exit and drop its lock.
    close(release[1]);
    waitpid(other, nullptr, 0);
    unlink(planted.c_str());
}

TEST(ToolStarter, StartsOncePerCallActivatesWhileLockedAndReaps) {
    char dir[] = "/tmp/toolstarterXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string lock = std::string(dir) + "/HollowmereTool.lock";
    const std::string log = std::string(dir) + "/launches";
    // The stub appends one line per start to this file, so the line count is the number of starts.
    setenv("STUB_TOOL_LOG", log.c_str(), 1);
    std::vector<std::string> lines;
    hm::SetAgentLogSink([&lines](const std::string& l) { lines.push_back(l); });

    // A lock file that does not exist counts as not held.
    EXPECT_FALSE(hm::ToolLockHeld(lock)) << "no file yet";
    hm::ToolStarter starter(STUB_TOOL_PATH, lock);
    starter.Start();
    // The stub runs as its own process, so the test waits for its line.
    ASSERT_TRUE(WaitFor([&] { return Lines(log) == 1; }));
    // Reap is called on each poll until the exited stub is collected and Running() reports 0.
    ASSERT_TRUE(WaitFor([&] {
        starter.Reap();
        return starter.Running() == 0;
    }));
    // waitpid(-1, ...) returns -1 only when the process has no children left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left unreaped";

    {
        LockHolder holder(lock);
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(hm::ToolLockHeld(lock));
        // While another process holds the lock, Start launches nothing and only logs that it
        // brings the tool forward.
        starter.Start();
        EXPECT_EQ(starter.Running(), 0u);
        EXPECT_EQ(lines.back(), "HollowmereTool is running: bringing it to the front");
    }
    // The holder's destructor closed the release pipe and reaped its child.
    EXPECT_FALSE(hm::ToolLockHeld(lock)) << "released with its holder";
    // There is still one line, so the start under the held lock ran no stub.
    EXPECT_EQ(Lines(log), 1);

    // A lock file that is a link to another file is not taken as the tool's.
    const std::string link = std::string(dir) + "/link.lock";
    ASSERT_EQ(symlink(lock.c_str(), link.c_str()), 0);
    // The real file is locked, yet the probe through the link reports it as not held.
    LockHolder holder(lock);
    EXPECT_FALSE(hm::ToolLockHeld(link));
    hm::SetAgentLogSink(nullptr);
}

TEST(ToolStarter, MissingProgramIsLoggedNotFatal) {
    std::vector<std::string> lines;
    hm::SetAgentLogSink([&lines](const std::string& l) { lines.push_back(l); });
    // The failed start is only logged, and no child is counted.
    hm::ToolStarter starter("/nonexistent/HollowmereTool", "/tmp/none.lock");
    starter.Start();
    EXPECT_EQ(starter.Running(), 0u);
    ASSERT_FALSE(lines.empty());
    // rfind from position 0 matches only at the start, so this checks that the line begins with
    // the text.
    EXPECT_EQ(lines.back().rfind("open /Applications/HollowmereTool.app failed", 0), 0u) << lines.back();
    hm::SetAgentLogSink(nullptr);
}

}  // namespace
