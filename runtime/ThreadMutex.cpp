/*
 * Wraps a pthread mutex with an owner id and a count so the owning thread can re-enter it.
 * ThreadMutexHolder locks on construction and unlocks on destruction, and skips a null mutex.
 */
#include "runtime/ThreadMutex.h"

#include "runtime/MessageLogger.h"

ThreadMutex::ThreadMutex() { pthread_mutex_init(&m_mutex, nullptr); }

ThreadMutex::~ThreadMutex() {
    int res = pthread_mutex_destroy(&m_mutex);
    HM_CHECK(res == 0);
}

bool ThreadMutex::IsHeldByCaller() const {
    return m_owner.load(std::memory_order_relaxed) == pthread_self();
}

void ThreadMutex::Lock() {
    pthread_t self = pthread_self();
    // A re-entry by the owner only counts, without touching the OS mutex.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_count;
        return;
    }
    int res = pthread_mutex_lock(&m_mutex);
    if (!HM_CHECK(res == 0)) return;
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
}

void ThreadMutex::Unlock() {
    if (m_owner.load(std::memory_order_relaxed) != pthread_self() || m_count <= 0) return;
    if (--m_count > 0) return;
    // Cleared before the OS unlock: after it, the next owner may already have stored its own id,
    // which a late store would wipe.
    m_owner.store(0, std::memory_order_relaxed);
    int res = pthread_mutex_unlock(&m_mutex);
    HM_CHECK(res == 0);
}

ThreadMutexHolder::ThreadMutexHolder(ThreadMutex* mutex) : m_mutex(mutex) {
    if (m_mutex != nullptr) m_mutex->Lock();
}

ThreadMutexHolder::~ThreadMutexHolder() {
    if (m_mutex != nullptr) m_mutex->Unlock();
}
