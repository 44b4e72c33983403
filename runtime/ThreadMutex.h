// Recursive mutex owned by one thread at a time, and its scope holder.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();

    // Recursive for the owner thread.
    void Lock();
    // Only the owner's call has an effect; an unlock by any other thread is ignored.
    void Unlock();

    bool IsHeldByCaller() const;
    int64_t GetCount() const { return m_count; }

    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

private:
    pthread_mutex_t m_mutex;
    // Read without the OS mutex: only the owner writes its own id here, so a thread can only
    // ever find its own id in it.
    std::atomic<pthread_t> m_owner{0};
    int64_t m_count = 0;
};

class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(ThreadMutex* mutex);
    virtual ~ThreadMutexHolder();

    ThreadMutexHolder(const ThreadMutexHolder&) = delete;
    ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

private:
    ThreadMutex* m_mutex;
};
