#include "runtime/ProcessMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "runtime/CRC32.h"
#include "runtime/IpcOwnership.h"
#include "runtime/IpcRemoval.h"
#include "runtime/MessageLogger.h"
#include "runtime/ProcessId.h"
#include "runtime/TsanMarks.h"

namespace {

// Owner-only: only the same user's processes may reach the lock.
constexpr int kSemMode = 0600;

union SemArg {
    int val;
    struct semid_ds* buf;
};

int SemopRetry(int id, struct sembuf* ops, size_t count, const struct timespec* timeout = nullptr) {
    int res;
    do {
        res = timeout != nullptr ? semtimedop(id, ops, count, timeout) : semop(id, ops, count);
    } while (res != 0 && errno == EINTR);
    return res;
}

// A wait on the set within a bound: one wait up to the deadline keeps the waiter's place in the
// set's queue; after it the bound's giveUp is asked every WaitBound::kLookMs. -1 with EAGAIN when
// the waiter gave up.
int SemopWithin(int id, struct sembuf* ops, size_t count, const WaitBound& bound) {
    for (;;) {
        const uint64_t now = CallClock::NowMs();
        uint64_t ms = WaitBound::kLookMs;
        if (now < bound.deadlineMs) {
            ms = bound.deadlineMs - now;
        } else if (bound.giveUp && bound.giveUp()) {
            errno = EAGAIN;
            return -1;
        }
        const struct timespec wait = {static_cast<time_t>(ms / 1000),
                                      static_cast<long>(ms % 1000) * 1000000L};
        const int res = SemopRetry(id, ops, count, &wait);
        if (res == 0 || errno != EAGAIN) return res;
    }
}

// The sanitizer's mark for one semaphore, shared by every CProcessMutex of this process that
// opened it. Ids that meet in one cell only add ordering, never hide any.
const void* SemaphoreMark(int64_t semId) {
    static char marks[4096];
    return &marks[static_cast<uint64_t>(semId) % sizeof(marks)];
}

}  // namespace

CProcessMutex::CProcessMutex() = default;

CProcessMutex::~CProcessMutex() {
    if (IsOpen()) Close();
}

bool CProcessMutex::IsHeldByCaller() const {
    return m_owner.load(std::memory_order_relaxed) == pthread_self() && m_count > 0 &&
           m_ownerPid == CurrentProcessId();
}

int CProcessMutex::Create(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_findLock);
    return CreateLocked(name);
}

int CProcessMutex::CreateLocked(const std::string& name) {
    int32_t key = MakeIpcKey(name, IpcKind::kSemaphoreSet);
    if (key == -1) return IPC_BAD_NAME;
    // The kernel makes a new set with the value 0 (free). Setting it again would race: an
    // opener may find the set and lock it before the value is written, and a reset would
    // wipe that lock (and its undo record), letting two holders in.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
    if (id < 0) return errno == EEXIST ? IPC_EXISTS : IPC_SYS_ERROR;
    m_name = name;
    m_created = true;
    m_semId.store(id, std::memory_order_release);
    return IPC_OK;
}

int CProcessMutex::Open(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_findLock);
    return OpenLocked(name);
}

int CProcessMutex::OpenLocked(const std::string& name) {
    if (IsOpen()) return IPC_OK;
    int32_t key = MakeIpcKey(name, IpcKind::kSemaphoreSet);
    if (key == -1) return IPC_BAD_NAME;
    int id = semget(key, 0, kSemMode);
    if (id < 0 && errno == EACCES) {
        ReportRefusedIpcKey(true, name);
        return IPC_FOREIGN;
    }
    if (id < 0) return IPC_NOT_FOUND;
    if (!SemSetIsOurs(id, name)) return IPC_FOREIGN;
    // A set is usable the moment it exists (the kernel starts it free and sets sem_ctime), so
    // this bounded wait for the creator ends at once; it stays for sets whose creator has not
    // finished making them.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0) {
            // Removed since it was looked up (a removal of every set still going on): counted
            // as the removal it is, and found, or made, again by name.
            if (!IsIpcRemovedError(errno)) return IPC_SYS_ERROR;
            NoteIpcRemoved();
            return IPC_NOT_FOUND;
        }
        if (ds.sem_otime != 0 || ds.sem_ctime != 0) break;
        usleep(20);
    }
    m_name = name;
    m_created = false;
    m_semId.store(id, std::memory_order_release);
    return IPC_OK;
}

int CProcessMutex::OpenOrCreate(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_findLock);
    return OpenOrCreateLocked(name);
}

int CProcessMutex::OpenOrCreateLocked(const std::string& name) {
    for (int round = 0;; ++round) {
        int res = OpenLocked(name);
        if (res != IPC_NOT_FOUND) return res;
        res = CreateLocked(name);
        if (res != IPC_EXISTS) return res;
        res = OpenLocked(name);
        if (res != IPC_NOT_FOUND || round + 1 >= kFindRounds) return res;
        // Made by another process and removed again before this one could open it (removals
        // in a burst): counted as the removal it is, and looked for or made once more.
        NoteIpcRemoved();
    }
}

int CProcessMutex::OpenOrCreateOrLater(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_findLock);
    const int res = OpenOrCreateLocked(name);
    if (res != IPC_OK) m_name = name;
    return res;
}

int CProcessMutex::Acquire(bool wait, const struct timespec* timeout, void (*beforeWait)(void*),
                           void* context, const WaitBound* bound) {
    pthread_t self = pthread_self();
    if (m_owner.load(std::memory_order_relaxed) == self && m_ownerPid == CurrentProcessId()) {
        ++m_count;
        return IPC_OK;
    }
    bool waited = false;
    for (int round = 0;; ++round) {
        int64_t id = m_semId.load(std::memory_order_acquire);
        if (id < 0) {
            // A set that could not be found again after its removal is looked for once more,
            // and made where no other process made it.
            std::lock_guard<std::mutex> guard(m_findLock);
            if (!IsOpen() && (m_name.empty() || OpenOrCreateLocked(m_name) != IPC_OK)) {
                return IPC_NOT_OPEN;
            }
            id = m_semId.load(std::memory_order_acquire);
        }
        bool cutShort = false;
        if (!WaitForHoldOnRemovedSet(id, wait, timeout, bound, &waited, beforeWait, context,
                                     &cutShort))
            return wait && !cutShort ? IPC_NOT_OPEN : IPC_SYS_ERROR;
        struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
        int res = SemopRetry(static_cast<int>(id), ops, 2);
        if (res != 0 && errno == EAGAIN && wait) {
            // The holder may keep the lock as long as a dialog stays open: the records this
            // thread holds go out before it waits.
            MessageLogger::WriteHeldRecords();
            if (beforeWait != nullptr && !waited) beforeWait(context);
            waited = true;
            ops[0].sem_flg = 0;
            if (round > 0 || IpcRemovedSinceMark()) {
                // A set found again after its removal, or any set once a removal came within
                // this call's locks (IpcRemovedSinceMark), held by another process: that
                // process may wait for what this call holds (the token's claim, a lock it took
                // on a removed set, which both took to be the same). The wait there is short;
                // past it the caller learns of the removal, lets go of everything and joins
                // the others again.
                struct timespec shortWait = {kFoundAgainWaitMs / 1000,
                                             (kFoundAgainWaitMs % 1000) * 1000000L};
                if (timeout != nullptr && (timeout->tv_sec < shortWait.tv_sec ||
                                           (timeout->tv_sec == shortWait.tv_sec &&
                                            timeout->tv_nsec < shortWait.tv_nsec)))
                    shortWait = *timeout;
                res = SemopRetry(static_cast<int>(id), ops, 2, &shortWait);
                if (res != 0 && errno == EAGAIN) return IPC_SYS_ERROR;
            } else {
                res = bound != nullptr ? SemopWithin(static_cast<int>(id), ops, 2, *bound)
                                       : SemopRetry(static_cast<int>(id), ops, 2, timeout);
            }
        }
        if (res != 0 && IsIpcRemovedError(errno)) {
            // The other processes make the set again under its name (or this one does, at the
            // next round): the lock goes on there, within the caller's call.
            FindAgain(id);
            if (round + 1 < kFindRounds) continue;
            return IPC_SYS_ERROR;
        }
        if (res != 0)
            return (timeout != nullptr || bound != nullptr) && errno == EAGAIN ? IPC_NOT_OPEN
                                                                               : IPC_SYS_ERROR;
        TsanAcquire(SemaphoreMark(id));
        m_ownerPid = CurrentProcessId();
        m_count = 1;
        m_heldSemId = id;
        // After the set: a thread that sees this hold sees the set it was taken on.
        m_owner.store(self);
        // Other processes wait while this one holds the lock: its log records wait instead.
        MessageLogger::HoldRecords();
        return IPC_OK;
    }
}

bool CProcessMutex::HeldElsewhereOnAnotherSet(int64_t id) const {
    const pthread_t owner = m_owner.load();
    return owner != 0 && owner != pthread_self() && m_ownerPid.load() == CurrentProcessId() &&
           m_heldSemId.load() != id;
}

bool CProcessMutex::WaitForHoldOnRemovedSet(int64_t id, bool wait, const struct timespec* timeout,
                                            const WaitBound* bound, bool* waited,
                                            void (*beforeWait)(void*), void* context,
                                            bool* cutShort) {
    if (!HeldElsewhereOnAnotherSet(id)) return true;
    if (!wait) return false;
    MessageLogger::WriteHeldRecords();
    if (beforeWait != nullptr && !*waited) beforeWait(context);
    *waited = true;
    const uint64_t start = CallClock::NowMs();
    const uint64_t timeoutMs =
        timeout != nullptr ? static_cast<uint64_t>(timeout->tv_sec) * 1000 +
                                 static_cast<uint64_t>(timeout->tv_nsec) / 1000000
                           : 0;
    // Inside a call that a removal met, the other thread may wait for what this call holds (as
    // for a set found again that another process holds): the wait is as short.
    const bool inCallPastRemoval = IpcRemovedSinceMark();
    std::unique_lock<std::mutex> hold(m_holdLock);
    ++m_holdWaiters;
    bool ended = true;
    while (HeldElsewhereOnAnotherSet(id)) {
        const uint64_t now = CallClock::NowMs();
        if (inCallPastRemoval && now >= start + static_cast<uint64_t>(kFoundAgainWaitMs)) {
            *cutShort = true;
            ended = false;
            break;
        }
        if (timeout != nullptr && now >= start + timeoutMs) {
            ended = false;
            break;
        }
        if (bound != nullptr && now >= bound->deadlineMs && bound->giveUp && bound->giveUp()) {
            ended = false;
            break;
        }
        m_holdEnded.wait_for(hold, std::chrono::milliseconds(WaitBound::kLookMs));
    }
    --m_holdWaiters;
    return ended;
}

void CProcessMutex::FindAgain(int64_t id) {
    // The set was removed under this process, which other processes make again under the
    // same name: the caller's lock meets them there (or makes it, Acquire).
    HM_LOG_WARN("a process mutex was removed under this process: found again");
    NoteIpcRemoved();
    std::lock_guard<std::mutex> guard(m_findLock);
    // Another thread that waited on the same set may have found it again already.
    if (m_semId.load(std::memory_order_acquire) == id) FindByNameLocked();
}

void CProcessMutex::FindByNameAgain() {
    std::lock_guard<std::mutex> guard(m_findLock);
    FindByNameLocked();
}

void CProcessMutex::FindByNameLocked() {
    m_semId.store(-1, std::memory_order_release);
    m_created = false;
    // Where none is found, the name stays for the next lock.
    const std::string name = m_name;
    if (!name.empty()) OpenLocked(name);
}

int CProcessMutex::Lock() { return Acquire(true, nullptr); }

int CProcessMutex::Lock(void (*beforeWait)(void*), void* context) {
    return Acquire(true, nullptr, beforeWait, context);
}

int CProcessMutex::Lock(void (*beforeWait)(void*), void* context, const WaitBound* bound) {
    return Acquire(true, nullptr, beforeWait, context, bound);
}

int CProcessMutex::TryLock() { return Acquire(false, nullptr); }

int CProcessMutex::TimedLock(uint32_t waitMs) {
    struct timespec timeout = {static_cast<time_t>(waitMs / 1000),
                               static_cast<long>(waitMs % 1000) * 1000000L};
    return Acquire(true, &timeout);
}

int CProcessMutex::Unlock() {
    if (m_owner.load(std::memory_order_relaxed) != pthread_self() || m_count <= 0 ||
        m_ownerPid != CurrentProcessId()) {
        return IsOpen() ? IPC_OK : IPC_NOT_OPEN;
    }
    if (--m_count > 0) return IPC_OK;
    const int64_t held = m_heldSemId;
    m_owner.store(0);
    m_heldSemId = -1;
    m_ownerPid = 0;
    // A thread of this process that waits for this hold, taken on a set removed since, goes on.
    if (m_holdWaiters.load() > 0) {
        std::lock_guard<std::mutex> hold(m_holdLock);
        m_holdEnded.notify_all();
    }
    TsanRelease(SemaphoreMark(held));
    // IPC_NOWAIT: never block, and never take the value below 0 (the kernel may already have
    // undone our +1, for instance after the set was recreated).
    struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    // A removed set took the lock with it.
    const bool failed = SemopRetry(static_cast<int>(held), &op, 1) != 0 && errno != EAGAIN &&
                        !IsIpcRemovedError(errno);
    MessageLogger::ReleaseRecords();
    return failed ? IPC_SYS_ERROR : IPC_OK;
}

int CProcessMutex::Close() {
    // Closed while held: the records of the hold are written now.
    if (IsHeldByCaller()) MessageLogger::ReleaseRecords();
    std::lock_guard<std::mutex> guard(m_findLock);
    m_semId.store(-1, std::memory_order_release);
    m_name.clear();
    m_owner = 0;
    m_ownerPid = 0;
    m_count = 0;
    m_heldSemId = -1;
    m_created = false;
    return IPC_OK;
}

int CProcessMutex::Destroy() {
    const int64_t id = GetSemId();
    if (id < 0) return IPC_OK;
    if (semctl(static_cast<int>(id), 0, IPC_RMID) != 0) return IPC_SYS_ERROR;
    Close();
    return IPC_OK;
}

int CProcessMutex::Remove(const std::string& name) {
    int32_t key = MakeIpcKey(name, IpcKind::kSemaphoreSet);
    if (key == -1) return IPC_BAD_NAME;
    int id = semget(key, 0, 0);
    if (id < 0) return IPC_NOT_FOUND;
    semctl(id, 0, IPC_RMID);
    return IPC_OK;
}

namespace {

bool LockedAdd(const std::string& name, long* counter, long delta) {
    if (counter == nullptr) return false;
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(name) != IPC_OK) return false;
    if (mutex.Lock() != IPC_OK) return false;
    *counter += delta;
    return mutex.Unlock() == IPC_OK;
}

}  // namespace

bool CProcessMutex::LockedIncrement(const std::string& name, long* counter) {
    return LockedAdd(name, counter, 1);
}

bool CProcessMutex::LockedDecrement(const std::string& name, long* counter) {
    return LockedAdd(name, counter, -1);
}
