// The agent as a process: another process (the virtual token) plugs and unplugs a token on the
// virtual bus; the agent logs the insertion and removal, starts the stub tool once, reaps it,
// and while the tool's lock is held asks for the running tool instead of starting another.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The test's own environment, copied and filtered for each child.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Each WaitFor call and each Eventually loop gets its own budget.
constexpr auto kDeadline = std::chrono::seconds(30);

// The environment without the variables that would give the agent a display or another bus.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name is the text before the first '='; an entry without '=' is its own name.
        const std::string name = entry.substr(0, entry.find('='));
        // Dropping the HOLLOWMERE_ prefix keeps outer settings from reaching the child; the test's
        // values are appended after.
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
            name == "XDG_RUNTIME_DIR" || name.rfind("HOLLOWMERE_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into `words`, which must outlive the result unchanged; the trailing null ends
// an argv or envp list.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (std::string& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Starts a program; `outFd` (when >= 0) becomes the child's fd `target`.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, int outFd = -1,
            int target = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the target, so of each O_CLOEXEC pipe only the end placed at
    // `target` reaches the child.
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, target);
    auto args = Pointers(argv);
    auto vars = Pointers(env);
    pid_t pid = -1;
    // argv[0] is run as a path without a PATH search.
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// -1 when the program can't start or be waited for, or ends by a signal; otherwise its exit
// status.
int RunToExit(std::vector<std::string> argv) {
    const pid_t pid = Spawn(std::move(argv), ChildEnvironment({}));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The agent's standard error, line by line, read with a deadline.
class LineReader {
public:
    // Owns `fd` and closes it on destruction.
    explicit LineReader(int fd) : m_fd(fd) {}
    ~LineReader() { close(m_fd); }

    // Waits for a line at or after index `from` that contains `text`; its index or -1.
    int WaitFor(const std::string& text, size_t from = 0) {
        const auto deadline = Clock::now() + kDeadline;
        for (;;) {
            for (size_t i = from; i < m_lines.size(); ++i)
                if (m_lines[i].find(text) != std::string::npos) return static_cast<int>(i);
            // Lines already checked are skipped on the next pass.
            from = std::max(from, m_lines.size());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Gives up when the deadline passes or ReadSome reports a timeout, error or end of
            // stream.
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return -1;
        }
    }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    bool ReadSome(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0) return false;
        m_partial.append(buf, static_cast<size_t>(n));
        // Text after the last newline waits in m_partial, so an unterminated last line never
        // reaches m_lines.
        for (size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
        return true;
    }
    int m_fd;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

// Processes whose parent is `parent` (zombies included), from /proc.
int ChildrenOf(pid_t parent) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // The command name sits in parentheses and may contain spaces or ')', so fields are read
        // after the last ')': state, then parent pid.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) ++count;
    }
    closedir(proc);
    return count;
}

int Lines(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    // A missing file counts as 0; the launches log is read as one line per tool launch.
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

bool Eventually(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class AgentProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so each test gets its own bus and runtime
        // directories; the launches file is only a path.
        char base[] = "/tmp/agentprocXXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        dir = base;
        bus = dir + "/bus";
        runtime = dir + "/run";
        ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        launches = dir + "/launches";
    }

    void TearDown() override {
        // Only started processes are signalled and reaped, so no child outlives the test.
        if (agent > 0) {
            kill(agent, SIGTERM);
            waitpid(agent, nullptr, 0);
        }
        if (vtoken > 0) {
            kill(vtoken, SIGTERM);
            waitpid(vtoken, nullptr, 0);
        }
    }

    void StartAgent() {
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        // The path names are string literals given at build time; the agent's stderr goes to the
        // pipe.
        agent = Spawn({AGENT_PATH, "--tool", STUB_TOOL_PATH},
                      ChildEnvironment({"HOLLOWMERE_VUSB_DIR=" + bus, "HOLLOWMERE_MODULE=" FAKEP11_PATH,
                                        "XDG_RUNTIME_DIR=" + runtime, "STUB_TOOL_LOG=" + launches}),
                      err[1], 2);
        // Closing the parent's write end lets the reader see end of stream once the agent exits.
        close(err[1]);
        ASSERT_GT(agent, 0);
        reader = std::make_unique<LineReader>(err[0]);
        // Waiting for the start line keeps the token from being plugged before the agent watches.
        ASSERT_GE(reader->WaitFor("Monitor, start!"), 0);
    }

    void PlugVirtualToken() {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        // The ready pipe becomes the child's fd 3, the number given to --ready-fd.
        vtoken = Spawn({VTOKEN_PATH, "serve", "--dir", bus, "--state", dir + "/token.state",
                        "--device", "14200000", "--fresh", "--ready-fd", "3"},
                       ChildEnvironment({}), ready[1], 3);
        close(ready[1]);
        ASSERT_GT(vtoken, 0);
        pollfd p{ready[0], POLLIN, 0};
        char buf[8] = {0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        EXPECT_GT(read(ready[0], buf, sizeof buf), 0);
        close(ready[0]);
    }

    int Control(const char* command) {
        return RunToExit({VTOKEN_PATH, "--dir", bus, "--loc", "14200000", command});
    }

    std::string dir, bus, runtime, launches;
    pid_t agent = -1, vtoken = -1;
    std::unique_ptr<LineReader> reader;
};

TEST_F(AgentProcessTest, FollowsPlugAndUnplugStartsTheToolOnceAndReapsIt) {
    StartAgent();
    PlugVirtualToken();
    const int inserted = reader->WaitFor("Token Insert-> slotId:1,address:14200000");
    ASSERT_GE(inserted, 0);
    // Exactly one launch must be logged, then the agent must have no children left, zombies
    // included.
    ASSERT_TRUE(Eventually([&] { return Lines(launches) == 1; }));
    EXPECT_TRUE(Eventually([&] { return ChildrenOf(agent) == 0; })) << "the stub tool was not reaped";

    ASSERT_EQ(Control("unplug"), 0);
    // Searching from the insertion line demands that the removal is logged after it.
    const int removed = reader->WaitFor("Token Remove: slotId:1,address:14200000", inserted);
    ASSERT_GE(removed, 0);

    // While the tool holds its lock, a new insertion asks for it instead of starting one.
    const std::string lockPath = runtime + "/HollowmereTool.lock";
    // The test holds the tool's lock itself, so to the agent a tool appears to be running.
    const int lock = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // A zeroed flock covers the whole file; F_SETLK does not wait, so an already held lock fails
    // the assertion at once.
    struct flock hold {};
    hold.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(lock, F_SETLK, &hold), 0);
    ASSERT_EQ(Control("plug"), 0);
    const int again = reader->WaitFor("Token Insert-> slotId:1,address:14200000", removed);
    ASSERT_GE(again, 0);
    EXPECT_GE(reader->WaitFor("bringing it to the front", again), 0);
    // Closing the descriptor releases the lock; the count still at 1 shows no second tool started.
    close(lock);
    EXPECT_EQ(Lines(launches), 1);
    EXPECT_EQ(ChildrenOf(agent), 0);
}

TEST_F(AgentProcessTest, EndsQuietlyWithoutAModule) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    // No --tool argument, and a module path that does not exist; the agent must log that and exit
    // with status 0.
    const pid_t pid = Spawn({AGENT_PATH}, ChildEnvironment({"HOLLOWMERE_MODULE=/nonexistent/libHollowmere.so"}),
                            err[1], 2);
    close(err[1]);
    ASSERT_GT(pid, 0);
    LineReader lines(err[0]);
    EXPECT_GE(lines.WaitFor("PKCS#11 module not loaded"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
