// The system calls a piece of work makes on the calling thread, counted by the kernel: a perf
// counter group on the tracepoints raw_syscalls:sys_enter (every system call) and
// syscalls:sys_enter_semtimedop / sys_enter_semop (the semaphore operations behind the process
// locks; glibc's semop() enters as semtimedop). The counters count this thread only, so a
// module's background threads do not blur a call's figure; the work runs at full speed (no
// tracer stops it). Needs the tracepoints' ids from tracefs (bench/with-tokens.sh mounts it in
// its private mount namespace) and the right to open tracepoint events (root, CAP_PERFMON or
// perf_event_paranoid -1); without them Ready() is false and the figures print as "n/a".
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace hmbench {

struct CallCount {
    double syscalls = -1;  // per call; negative when not counted
    double semops = -1;
    bool Known() const { return syscalls >= 0; }
};

// A per-call count with one decimal, or "n/a" when it was not counted.
inline std::string CountText(double value) {
    if (value < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A goal for the system calls of one C_ function of ours. A call that does its work in this
// process (a session object, a digest, a session key) makes no system call besides the log's
// two (the echo and the append) and takes no process lock; opening and closing a session of a
// logged-in user takes at most one lock and its release besides. A call made 10 ms or more
// after the log last looked at its file's path pays that look too.
struct SyscallGoal {
    double maxSyscalls;
    double maxSemops;
};
constexpr SyscallGoal kLogOnly = {2, 0};
constexpr SyscallGoal kLogAndLook = {3, 0};
constexpr SyscallGoal kOneLockPair = {4, 2};

// "<=2, 0 sem met" or "... OVER"; empty without a goal.
inline std::string GoalText(const SyscallGoal* goal, const CallCount& count) {
    if (goal == nullptr) return "";
    char text[64];
    const bool met = count.Known() && count.syscalls <= goal->maxSyscalls + 0.05 &&
                     count.semops <= goal->maxSemops + 0.05;
    std::snprintf(text, sizeof text, "<=%.0f, %.0f sem %s", goal->maxSyscalls, goal->maxSemops,
                  !count.Known() ? "(not counted)" : met ? "met" : "OVER");
    return text;
}

class SyscallCounter {
public:
    // Opens the counters on the calling thread: count only work run on this thread.
    SyscallCounter() {
        const long all = TracepointId("raw_syscalls/sys_enter");
        m_leader = Open(all, -1);
        if (m_leader < 0) return;
        m_members = 0;
        for (const char* name : {"syscalls/sys_enter_semtimedop", "syscalls/sys_enter_semop"}) {
            const int fd = Open(TracepointId(name), m_leader);
            if (fd < 0) {
                Close();
                return;
            }
            m_fds[m_members++] = fd;
        }
    }
    ~SyscallCounter() { Close(); }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    bool Ready() const { return m_leader >= 0; }

    // System calls and semaphore operations per call: `work` runs `repeat` times and makes
    // `callsPerWork` calls each time. One read of the group before and after; the second read's
    // own entry is taken off.
    CallCount PerCall(const std::function<void()>& work, int repeat, int callsPerWork = 1) {
        Values before, after;
        if (!Ready() || !Read(&before)) return {};
        for (int i = 0; i < repeat; ++i) work();
        if (!Read(&after)) return {};
        const double calls = double(repeat) * callsPerWork;
        const double sem = double(after.sem - before.sem);
        return {double(after.all - before.all - 1) / calls, sem / calls};
    }

private:
    struct Values {
        uint64_t all = 0, sem = 0;
    };

    // The id of a tracepoint ("group/name"), or -1.
    static long TracepointId(const std::string& name) {
        for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
            std::ifstream in(root + name + "/id");
            long id = -1;
            if (in >> id) return id;
        }
        return -1;
    }

    static int Open(long id, int group) {
        if (id < 0) return -1;
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = uint64_t(id);
        attr.read_format = PERF_FORMAT_GROUP;
        return int(syscall(SYS_perf_event_open, &attr, 0 /* this thread */, -1, group,
                           PERF_FLAG_FD_CLOEXEC));
    }

    bool Read(Values* values) {
        uint64_t buffer[1 + 3] = {};  // count of events, then the leader's and the members'
        const ssize_t want = ssize_t(sizeof(uint64_t) * (2 + m_members));
        if (read(m_leader, buffer, sizeof buffer) != want) return false;
        values->all = buffer[1];
        values->sem = 0;
        for (int i = 0; i < m_members; ++i) values->sem += buffer[2 + i];
        return true;
    }

    void Close() {
        for (int i = 0; i < m_members; ++i) close(m_fds[i]);
        if (m_leader >= 0) close(m_leader);
        m_leader = -1;
        m_members = 0;
    }

    int m_leader = -1;
    int m_fds[2] = {-1, -1};
    int m_members = 0;
};

}  // namespace hmbench
