#include "runtime/Thread.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "runtime/MessageLogger.h"

int GetCurrentTimespec(HmTimespec* out, int kind) {
    if (kind != 1 || out == nullptr) return 0;
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    out->tv_sec = static_cast<uint64_t>(tv.tv_sec);
    out->tv_nsec = static_cast<uint64_t>(tv.tv_usec) * 1000;
    return 1;
}

Thread::Thread() = default;

void Thread::ForgetForkedThread() {
    m_attached = false;
    m_joinable = 0;
    m_handle = 0;
    m_id = 0;
    m_running = false;
}

Thread::~Thread() {
    Stop(100000);
    if (m_attached) {
        // The routine ignored the stop request; destroying the object under a running
        // thread would be worse than waiting for it.
        HM_LOG_WARN("thread %u still running, waiting for it to end.",
                    static_cast<uint32_t>(m_joinable));
        pthread_join(m_joinable, nullptr);
        m_attached = false;
    }
}

void* Thread::Entry(void* startRecord) {
    ThreadStartRecord* record = static_cast<ThreadStartRecord*>(startRecord);
    Thread* self = record->thread;
    void* result = self->m_routine(record);
    self->MarkRoutineDone();
    return result;
}

void Thread::MarkRoutineDone() {
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_routineDone = true;
        m_running = false;
    }
    m_stateChanged.notify_all();
}

int Thread::Start(Routine routine, CancelCallback cancel, void* arg) {
    if (routine == nullptr) return 1;
    if (m_attached && m_startPid != getpid()) ForgetForkedThread();
    // A thread that ended but was never stopped is reaped here; a live one refuses.
    if (m_attached && !JoinWithin(0)) return 1;
    m_running = false;
    m_stop = false;
    m_cancel = cancel;
    m_routine = routine;
    m_start = ThreadStartRecord{this, arg};
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_routineDone = false;
    }
    pthread_t tid;
    if (pthread_create(&tid, nullptr, &Thread::Entry, &m_start) != 0) {
        m_running = false;
        return 1;
    }
    m_joinable = tid;
    m_attached = true;
    m_startPid = getpid();
    m_handle = tid;
    m_id = tid;
    return 0;
}

void Thread::SetRunning() {
    // The stop flag is cleared by Start, not here: a Stop that comes before the routine's
    // first act must not be lost.
    m_exitCode = 0;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_running = true;
    }
    m_stateChanged.notify_all();
}

void Thread::SetExited(uint64_t exitCode) {
    m_exitCode = exitCode;
    m_handle = 0;
    m_id = 0;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_running = false;
    }
    m_stateChanged.notify_all();
}

bool Thread::JoinWithin(uint32_t waitMs) {
    if (!m_attached) return true;
    {
        std::unique_lock<std::mutex> lock(m_stateLock);
        if (waitMs == kWaitForever) {
            m_stateChanged.wait(lock, [this] { return m_routineDone; });
        } else if (!m_stateChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                                            [this] { return m_routineDone; })) {
            return false;
        }
    }
    // The routine has returned; the join only waits for the thread's own exit.
    pthread_join(m_joinable, nullptr);
    m_attached = false;
    m_joinable = 0;
    m_handle = 0;
    m_id = 0;
    return true;
}

void Thread::Stop(uint32_t waitMs) {
    if (!m_attached) return;
    if (m_startPid != getpid()) {
        // A forked copy: the thread lives in the parent only. Waking it through the cancel
        // callback would stop the parent's thread; joining it here would never end.
        ForgetForkedThread();
        return;
    }
    m_stop = true;
    if (m_cancel != nullptr && !m_cancel(m_start.arg)) {
        HM_LOG_WARN("thread can not cancel by cancel function, now wait for it to end.");
    }
    // Called from the thread itself (say, from its own callback): it ends when it returns.
    if (pthread_equal(pthread_self(), m_joinable)) return;
    if (!JoinWithin(waitMs)) {
        uint32_t id = 0;
        GetId(&id);
        HM_LOG_WARN("thread %u did not end within %u ms.", id, waitMs);
        return;
    }
    m_running = false;
}

bool Thread::WaitForExit(uint32_t waitMs) {
    std::unique_lock<std::mutex> lock(m_stateLock);
    // With a thread attached, "not running" means its routine has returned.
    auto stopped = [this] { return !m_attached || m_routineDone || m_startPid != getpid(); };
    if (waitMs == kWaitForever) {
        m_stateChanged.wait(lock, stopped);
        return true;
    }
    return m_stateChanged.wait_for(lock, std::chrono::milliseconds(waitMs), stopped);
}

void Thread::Kill() {
    if (!m_running.load() || m_id.load() == 0 || m_handle.load() == 0) return;
    HM_LOG_WARN("kill thread %d.", static_cast<int>(static_cast<uint32_t>(m_id.load())));
}

int Thread::GetId(uint32_t* id) const {
    if (id == nullptr) return 2;
    *id = static_cast<uint32_t>(m_id.load());
    return 0;
}
