// One POSIX thread with a cooperative stop: a stop flag the routine polls and a cancel callback
// that wakes it. Stopping always joins the thread; a Thread is never destroyed while its
// thread runs.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct HmTimespec {
    uint64_t tv_sec;
    uint64_t tv_nsec;
};

// Kind 1 reads the wall clock and returns 1; any other kind returns 0 and leaves `out` alone.
int GetCurrentTimespec(HmTimespec* out, int kind);

class Thread;

struct ThreadStartRecord {
    Thread* thread;
    void* arg;
};

class Thread {
public:
    typedef void* (*Routine)(void* startRecord);  // receives a ThreadStartRecord*
    typedef bool (*CancelCallback)(void* arg);    // true: the thread was told and will end

    static constexpr uint32_t kWaitForever = 0xFFFFFFFF;

    Thread();
    virtual ~Thread();

    // 0 started, 1 the system refused to create the thread (or one is still attached).
    int Start(Routine routine, CancelCallback cancel, void* arg);
    void SetRunning();
    void SetExited(uint64_t exitCode);

    // Sets the stop flag, wakes the routine through the cancel callback and joins the thread,
    // waiting at most `waitMs` (kWaitForever: no limit).
    void Stop(uint32_t waitMs);
    // True when the thread no longer runs.
    bool WaitForExit(uint32_t waitMs);
    // Forced cancellation is not offered (it would leave locks held); this only logs.
    void Kill();

    int GetId(uint32_t* id) const;
    bool IsRunning() const { return m_running.load(); }
    bool IsStopRequested() const { return m_stop.load(); }
    uint64_t GetExitCode() const { return m_exitCode.load(); }
    static bool IsSameThread(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }
    static bool IsNullHandle(pthread_t t) { return t == 0; }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    static void* Entry(void* startRecord);
    bool JoinWithin(uint32_t waitMs);
    void ForgetForkedThread();
    void MarkRoutineDone();

    Routine m_routine = nullptr;

    std::atomic<pthread_t> m_handle{0};
    std::atomic<pthread_t> m_id{0};
    std::atomic<uint64_t> m_exitCode{0xFFFFFFFF};
    CancelCallback m_cancel = nullptr;
    ThreadStartRecord m_start{nullptr, nullptr};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};

    // The OS thread to join, kept apart from m_handle (which the routine clears on exit).
    pthread_t m_joinable = 0;
    bool m_attached = false;
    // The process that started the thread: a forked child has a copy of this object but
    // not the thread.
    pid_t m_startPid = 0;
    std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    bool m_routineDone = false;
};
