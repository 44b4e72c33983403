// A lock shared by all processes of the user: one System V semaphore (0 free, 1 held) found by
// the key of a name. Recursive for the holding thread; a process that dies holding it releases
// it (SEM_UNDO).
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/CallClock.h"
#include "runtime/IpcResult.h"

class CProcessMutex {
public:
    CProcessMutex();
    virtual ~CProcessMutex();

    // Creates the semaphore exclusively, free: 0, 1 (exists), 3 or 5.
    int Create(const std::string& name);
    // Opens an existing semaphore: 0 (also when already open), 2, 3, 5, or 7 when the set
    // belongs to another user or others may reach it.
    int Open(const std::string& name);
    // Open, else Create, else (another process won the race) Open again: 0 or a code.
    int OpenOrCreate(const std::string& name);
    // As OpenOrCreate; where the set can be neither opened nor made now (another user's object
    // at its key, for one), the name stays, and each lock looks for the set again.
    int OpenOrCreateOrLater(const std::string& name);
    // A set removed under this process (EIDRM, EINVAL) is noted (IpcRemoval.h) and found again
    // by its name, made anew where none is, and the call locks that set, the one the other
    // processes use now, and carries on: a caller inside a call never loses the call to a
    // removal. Threads that meet the removal together find the set again once. A hold another
    // thread of this process took on the removed set is waited for (the set found again does
    // not exclude it). 5 only where removals came kFindRounds times within one call, where the
    // set found again stays held by another process past kFoundAgainWaitMs (that process may
    // wait for what the caller holds), or the set cannot be had again (another user's object
    // at its key: 4).
    int Lock();
    // As Lock; beforeWait(context) runs once, only when the lock is held elsewhere, right
    // before the caller waits for it (whoever waits can be named meanwhile).
    int Lock(void (*beforeWait)(void*), void* context);
    // As Lock(beforeWait, context); with a bound, 4 when the waiter gave up (WaitBound). The
    // waiter keeps its place in the set's queue until the bound's deadline.
    int Lock(void (*beforeWait)(void*), void* context, const WaitBound* bound);
    // As Lock, but 5 instead of waiting when another thread holds the lock.
    int TryLock();
    // As Lock, but waits at most `waitMs`: 4 when the wait ran out. Lets a thread that must
    // stay stoppable wait for a lock in slices and look at its stop flag in between.
    int TimedLock(uint32_t waitMs);
    int Unlock();
    // Forgets the id; the semaphore stays in the system.
    int Close();
    // Lets go of the set and finds the one its name leads to now, made anew at the next lock
    // where there is none: for a process whose sets were removed, or whose keys changed (its
    // user's processes moved to another value). A hold taken before stays on its own set until
    // its owner gives it back. Any thread may call it.
    void FindByNameAgain();
    // Removes the semaphore from the system.
    int Destroy();
    static int Remove(const std::string& name);

    static bool LockedIncrement(const std::string& name, long* counter);
    static bool LockedDecrement(const std::string& name, long* counter);

    bool IsOpen() const { return m_semId.load(std::memory_order_acquire) >= 0; }
    int64_t GetSemId() const { return m_semId.load(std::memory_order_acquire); }
    bool IsCreated() const { return m_created; }
    bool IsHeldByCaller() const;
    int64_t GetCount() const { return m_count; }

    CProcessMutex(const CProcessMutex&) = delete;
    CProcessMutex& operator=(const CProcessMutex&) = delete;

    // How often one lock finds its set again after a removal before it fails: removals come
    // in bursts (ipcrm in a loop, the login manager's clean-up beside a running process).
    static constexpr int kFindRounds = 8;
    // The longest wait for a set found again within a call while another process holds it.
    static constexpr long kFoundAgainWaitMs = 2000;

private:
    int Acquire(bool wait, const struct timespec* timeout, void (*beforeWait)(void*) = nullptr,
                void* context = nullptr, const WaitBound* bound = nullptr);
    // The set `id` was removed under the caller: noted, and found again by its name, once for
    // all the threads that met it.
    void FindAgain(int64_t id);
    // Another thread of this process holds the lock on a set other than `id` (taken before
    // that set was removed and found again): true once it gave it back; false where the caller
    // does not wait (wait false), or its timeout ran out or its bound gave up, or, inside a call
    // that a removal met (IpcRemovedSinceMark), after kFoundAgainWaitMs (*cutShort set).
    bool WaitForHoldOnRemovedSet(int64_t id, bool wait, const struct timespec* timeout,
                                 const WaitBound* bound, bool* waited, void (*beforeWait)(void*),
                                 void* context, bool* cutShort);
    bool HeldElsewhereOnAnotherSet(int64_t id) const;
    // These hold m_findLock.
    int CreateLocked(const std::string& name);
    int OpenLocked(const std::string& name);
    int OpenOrCreateLocked(const std::string& name);
    void FindByNameLocked();

    std::atomic<int64_t> m_semId{-1};
    // Guards m_name, m_created and every change of m_semId.
    std::mutex m_findLock;
    // The name the set was found by, to find it again once it was removed.
    std::string m_name;
    std::atomic<pthread_t> m_owner{0};
    // The process of the owner thread: a forked child inherits m_owner but not the lock.
    std::atomic<pid_t> m_ownerPid{0};
    int64_t m_count = 0;
    // The set the hold was taken on, written by its owner: given back there, wherever the name
    // leads by then. Read by the other threads of the process that wait for a hold on a
    // removed set to end.
    std::atomic<int64_t> m_heldSemId{-1};
    bool m_created = false;
    // Threads waiting for a hold on a removed set to end, woken by the Unlock that ends it.
    std::atomic<int> m_holdWaiters{0};
    std::mutex m_holdLock;
    std::condition_variable m_holdEnded;
};

class ProcessMutexHolder {
public:
    // The caller has locked `mutex` already (or passes null).
    explicit ProcessMutexHolder(CProcessMutex* mutex) : m_mutex(mutex) {}
    virtual ~ProcessMutexHolder() {
        if (m_mutex != nullptr) m_mutex->Unlock();
    }
    ProcessMutexHolder(const ProcessMutexHolder&) = delete;
    ProcessMutexHolder& operator=(const ProcessMutexHolder&) = delete;

private:
    CProcessMutex* m_mutex;
};
