// A lock of the threads of one process that serves its waiters in the order they came, recursive
// for its holder. A thread that lets it go and asks for it again at once queues behind those
// already waiting: none is passed over. A wait may be bounded (WaitBound): past its deadline the
// waiter may leave the queue without the lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runtime/CallClock.h"

class TurnMutex {
public:
    TurnMutex() = default;
    ~TurnMutex() = default;
    TurnMutex(const TurnMutex&) = delete;
    TurnMutex& operator=(const TurnMutex&) = delete;

    void Lock() { Lock(nullptr); }
    // As Lock; with a bound, false when the waiter gave up (nothing held).
    bool Lock(const WaitBound* bound);
    // Only the holder's call has an effect.
    void Unlock();
    bool IsHeldByCaller() const { return m_owner.load(std::memory_order_relaxed) == pthread_self(); }
    // The holder's count (read by the holder only).
    int64_t GetCount() const { return m_count; }
    // How many threads wait for it now.
    size_t Waiting() const {
        std::lock_guard<std::mutex> guard(m_guard);
        return m_queue.size();
    }

private:
    // Under m_guard: the lock is free and `ticket` is first in line.
    bool MyTurn(uint64_t ticket) const {
        return m_owner.load(std::memory_order_relaxed) == 0 && !m_queue.empty() &&
               m_queue.front() == ticket;
    }
    void Take();

    mutable std::mutex m_guard;
    std::condition_variable m_turn;
    // The tickets of the threads waiting, in the order they came.
    std::deque<uint64_t> m_queue;
    uint64_t m_nextTicket = 0;
    // Written under m_guard; read without it only to find the caller's own id.
    std::atomic<pthread_t> m_owner{0};
    int64_t m_count = 0;
};

class TurnMutexHolder {
public:
    explicit TurnMutexHolder(TurnMutex* mutex) : m_mutex(mutex) {
        if (m_mutex != nullptr) m_mutex->Lock();
    }
    ~TurnMutexHolder() {
        if (m_mutex != nullptr) m_mutex->Unlock();
    }
    TurnMutexHolder(const TurnMutexHolder&) = delete;
    TurnMutexHolder& operator=(const TurnMutexHolder&) = delete;

private:
    TurnMutex* m_mutex;
};
