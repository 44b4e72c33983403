#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
#include "runtime/CallClock.h"
#include "runtime/IpcRemoval.h"
#include "runtime/ProcessCount.h"
#include "runtime/ProcessMutex.h"

namespace {

const std::string kName = "rt-test_pm_mtx";

TEST(ProcessMutexTest, CreateOpenCodes) {
    CProcessMutex a, b, c;
    EXPECT_EQ(a.Open(kName), IPC_NOT_FOUND);
    EXPECT_EQ(a.Create(""), IPC_BAD_NAME);
    EXPECT_EQ(a.Open(""), IPC_BAD_NAME);
    EXPECT_EQ(a.Lock(), IPC_NOT_OPEN);
    EXPECT_EQ(a.Unlock(), IPC_NOT_OPEN);
    ASSERT_EQ(a.Create(kName), IPC_OK);
    EXPECT_TRUE(a.IsCreated());
    EXPECT_EQ(b.Create(kName), IPC_EXISTS);
    EXPECT_EQ(b.Open(kName), IPC_OK);
    EXPECT_EQ(b.Open(kName), IPC_OK);  // already open
    EXPECT_EQ(b.GetSemId(), a.GetSemId());

    struct semid_ds ds;
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(static_cast<int>(a.GetSemId()), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600);
    EXPECT_EQ(ds.sem_perm.__key, MakeIpcKey(kName, IpcKind::kSemaphoreSet));

    const int64_t removedId = a.GetSemId();
    EXPECT_EQ(a.Destroy(), IPC_OK);
    EXPECT_EQ(c.Open(kName), IPC_NOT_FOUND);
    EXPECT_EQ(CProcessMutex::Remove(kName), IPC_NOT_FOUND);
    EXPECT_EQ(CProcessMutex::Remove(""), IPC_BAD_NAME);
    // Removed under b: its lock notes the removal, finds the set of the name again (here no
    // other process made it, so it makes it, as a newcomer would) and holds it, in one call.
    const uint64_t removals = IpcRemovalCount();
    EXPECT_EQ(b.Lock(), IPC_OK);
    EXPECT_EQ(IpcRemovalCount(), removals + 1);
    EXPECT_NE(b.GetSemId(), removedId);
    ASSERT_EQ(c.Open(kName), IPC_OK);
    EXPECT_EQ(b.GetSemId(), c.GetSemId());
    EXPECT_EQ(c.TryLock(), IPC_SYS_ERROR);  // held by b
    EXPECT_EQ(b.Unlock(), IPC_OK);
    // Removed again, and made again by another process first: b's lock takes that one.
    EXPECT_EQ(c.Destroy(), IPC_OK);
    CProcessMutex d;
    ASSERT_EQ(d.Create(kName), IPC_OK);
    EXPECT_EQ(b.Lock(), IPC_OK);
    EXPECT_EQ(b.GetSemId(), d.GetSemId());
    EXPECT_EQ(semctl(static_cast<int>(d.GetSemId()), 0, GETVAL), 1);
    EXPECT_EQ(b.Unlock(), IPC_OK);
    EXPECT_EQ(d.Destroy(), IPC_OK);
}

TEST(ProcessMutexTest, RecursionAndForeignUnlock) {
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    EXPECT_EQ(m.Lock(), IPC_OK);
    EXPECT_EQ(m.Lock(), IPC_OK);
    EXPECT_EQ(m.Lock(), IPC_OK);
    std::thread([&] {
        EXPECT_EQ(m.Unlock(), IPC_OK);          // not the owner: ignored
        EXPECT_EQ(m.TryLock(), IPC_SYS_ERROR);  // same object, other thread: excluded
    }).join();
    EXPECT_EQ(m.Unlock(), IPC_OK);
    EXPECT_EQ(m.Unlock(), IPC_OK);
    EXPECT_TRUE(m.IsHeldByCaller());
    EXPECT_EQ(semctl(static_cast<int>(m.GetSemId()), 0, GETVAL), 1);
    EXPECT_EQ(m.Unlock(), IPC_OK);
    EXPECT_EQ(semctl(static_cast<int>(m.GetSemId()), 0, GETVAL), 0);
    EXPECT_EQ(m.Unlock(), IPC_OK);  // free: no effect, value stays 0
    EXPECT_EQ(semctl(static_cast<int>(m.GetSemId()), 0, GETVAL), 0);

    // Close then Open finds the same semaphore as it was.
    ASSERT_EQ(m.Lock(), IPC_OK);
    int64_t id = m.GetSemId();
    m.Close();
    EXPECT_EQ(m.Open(kName), IPC_OK);
    EXPECT_EQ(m.GetSemId(), id);
    EXPECT_EQ(m.TryLock(), IPC_SYS_ERROR);  // still held: the closed object's lock stays
    m.Destroy();
}

// The process id is kept between calls: a forked child must still see the lock as another
// process's, not as its own to count up or give back.
TEST(ProcessMutexTest, AForkedChildDoesNotInheritTheLock) {
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    ASSERT_EQ(m.Lock(), IPC_OK);
    pid_t child = ForkChild([&] {
        if (m.IsHeldByCaller()) return 1;
        if (m.TryLock() != IPC_SYS_ERROR) return 2;
        m.Unlock();
        return semctl(static_cast<int>(m.GetSemId()), 0, GETVAL) == 1 ? 0 : 3;
    });
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_TRUE(m.IsHeldByCaller());
    EXPECT_EQ(semctl(static_cast<int>(m.GetSemId()), 0, GETVAL), 1);
    EXPECT_EQ(m.Unlock(), IPC_OK);
    m.Destroy();
}

TEST(ProcessMutexTest, KilledHolderReleasesLock) {
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    SyncPipe locked;
    pid_t child = ForkChild([&] {
        CProcessMutex c;
        if (c.Open(kName) != IPC_OK || c.Lock() != IPC_OK) return 1;
        locked.Signal();
        pause();
        return 0;
    });
    ASSERT_EQ(locked.WaitFor(), 'x');
    EXPECT_EQ(m.TryLock(), IPC_SYS_ERROR);
    EXPECT_EQ(m.TimedLock(30), IPC_NOT_OPEN);  // the wait runs out
    kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), -1);
    EXPECT_EQ(m.TimedLock(10000), IPC_OK);  // the kernel undid the dead holder's +1
    EXPECT_EQ(m.Unlock(), IPC_OK);
    m.Destroy();
}

TEST(ProcessMutexTest, SignalsDoNotEndAWait) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};  // no SA_RESTART: semop fails with EINTR
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    SyncPipe locked, release;
    pid_t child = ForkChild([&] {
        CProcessMutex c;
        if (c.Open(kName) != IPC_OK || c.Lock() != IPC_OK) return 1;
        locked.Signal();
        release.WaitFor(20000);
        return c.Unlock() == IPC_OK ? 0 : 2;
    });
    ASSERT_EQ(locked.WaitFor(), 'x');
    std::atomic<int> result{-1};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        result = m.Lock();
        if (result == IPC_OK) m.Unlock();
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(WaitUntilBlocked(tid));
        pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    EXPECT_TRUE(WaitUntilBlocked(tid));
    EXPECT_EQ(result.load(), -1);  // still waiting
    release.Signal();
    waiter.join();
    EXPECT_EQ(result.load(), IPC_OK);
    EXPECT_EQ(WaitChild(child), 0);
    m.Destroy();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(ProcessMutexTest, ProcessesTakeTurnsAndRaceToCreate) {
    // Four processes race to create the same mutex; all succeed and then count under it.
    long* shared = static_cast<long*>(
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    *shared = 0;
    SyncPipe go;
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        children.push_back(ForkChild([&] {
            go.CloseWrite();
            go.WaitFor();
            CProcessMutex m;
            if (m.OpenOrCreate(kName) != IPC_OK) return 2;
            for (int k = 0; k < 2000; ++k) {
                if (m.Lock() != IPC_OK) return 3;
                ProcessMutexHolder holder(&m);
                long v = *shared;
                *shared = v + 1;
            }
            return 0;
        }));
    }
    go.CloseRead();
    go.CloseWrite();  // all children see end of file together
    for (pid_t c : children) EXPECT_EQ(WaitChild(c), 0);
    EXPECT_EQ(*shared, 8000);
    munmap(shared, sizeof(long));
    EXPECT_EQ(CProcessMutex::Remove(kName), IPC_OK);
}

// The set removed under the process (the login manager's clean-up, ipcrm) while one thread
// holds it and others wait on it: every waiter finds the set again (once for all of them) and
// goes on within its lock, but only once the holder gave its hold back: the set found again
// does not exclude a hold on the removed one. The holder keeps its hold, taken again by itself,
// and gives it back to its own set, never to the one the name leads to now, which another
// holder may hold; the waiters then take that set in turn.
TEST(ProcessMutexTest, ASetRemovedUnderHoldersAndWaitersIsFoundAgainOnce) {
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    ASSERT_EQ(m.Lock(), IPC_OK);
    const int64_t first = m.GetSemId();
    constexpr int kWaiters = 4;
    std::atomic<bool> holderHolds{true};
    std::atomic<int> inside{0}, taken{0}, overlaps{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (m.Lock() != IPC_OK) return;
            if (holderHolds || ++inside > 1) ++overlaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --inside;
            ++taken;
            m.Unlock();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A waiter waits for the value 0 (the lock free).
    while (semctl(static_cast<int>(first), 0, GETZCNT) < kWaiters &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(semctl(static_cast<int>(first), 0, GETZCNT), kWaiters);
    const uint64_t removals = IpcRemovalCount();
    EXPECT_EQ(semctl(static_cast<int>(first), 0, IPC_RMID), 0);
    // The waiters find the set again: one of them makes it, as no other process did.
    const int32_t key = MakeIpcKey(kName, IpcKind::kSemaphoreSet);
    ASSERT_TRUE(WaitUntil([&] { return semget(key, 0, 0) >= 0; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return IpcRemovalCount() >= removals + kWaiters; }, 30000));
    // Another process takes the set found again at once: no waiter took it meanwhile.
    CProcessMutex others;
    ASSERT_EQ(others.Open(kName), IPC_OK);
    std::atomic<int> othersHold{0};  // 1 held, 2 to give back
    std::thread otherHolder([&] {
        const int locked = others.TimedLock(10000);
        EXPECT_EQ(locked, IPC_OK);
        othersHold = 1;
        WaitUntil([&] { return othersHold == 2; }, 60000);
        if (locked == IPC_OK) others.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return othersHold == 1; }, 30000));
    std::thread([&] {
        EXPECT_EQ(m.TryLock(), IPC_SYS_ERROR);  // the hold on the removed set stands
    }).join();
    EXPECT_EQ(m.GetSemId(), others.GetSemId()) << "the set was found again more than once";
    ASSERT_TRUE(m.IsHeldByCaller()) << "the hold went with the set found again";
    EXPECT_EQ(m.Lock(), IPC_OK);
    EXPECT_EQ(m.Unlock(), IPC_OK);
    holderHolds = false;
    EXPECT_EQ(m.Unlock(), IPC_OK);
    EXPECT_FALSE(m.IsHeldByCaller());
    EXPECT_EQ(semctl(static_cast<int>(others.GetSemId()), 0, GETVAL), 1)
        << "the other holder's lock was given back";
    // The waiters wait on the set found again now, behind the other holder.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * WaitBound::kLookMs));
    EXPECT_EQ(taken.load(), 0);
    othersHold = 2;
    otherHolder.join();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(taken.load(), kWaiters);
    EXPECT_EQ(overlaps.load(), 0) << "a waiter held the lock beside another holder";
    EXPECT_EQ(m.GetSemId(), others.GetSemId());
    others.Destroy();
}

// A set removed under a process and made again by another process, which holds it: that
// process may wait for what the lock's caller holds (the token's claim, a lock taken on the
// removed set, which both took for the same), so the lock waits there only shortly and then
// fails as the removal it met, never until the other process lets go.
TEST(ProcessMutexTest, ASetFoundAgainThatAnotherProcessKeepsIsWaitedForShortly) {
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    const int64_t first = m.GetSemId();
    ASSERT_EQ(semctl(static_cast<int>(first), 0, IPC_RMID), 0);
    CProcessMutex others;
    ASSERT_EQ(others.Create(kName), IPC_OK);
    ASSERT_NE(others.GetSemId(), first);
    std::atomic<bool> held{false}, answered{false};
    std::thread keeper([&] {
        ASSERT_EQ(others.Lock(), IPC_OK);
        held = true;
        WaitUntil([&] { return answered.load(); }, 20000);
        others.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 30000));
    EXPECT_EQ(m.Lock(), IPC_SYS_ERROR) << "the lock waited until the other process let go";
    answered = true;
    keeper.join();
    EXPECT_EQ(m.GetSemId(), others.GetSemId());
    // Once free, the set found again is taken at once.
    EXPECT_EQ(m.Lock(), IPC_OK);
    EXPECT_EQ(m.Unlock(), IPC_OK);
    others.Destroy();
}

// Inside a call whose locks met a removal, a hold another thread of the process took on the
// removed set is waited for as shortly: that thread may wait for what the call holds.
TEST(ProcessMutexTest, InsideACallThatMetARemovalAnotherThreadsHoldOnTheRemovedSetIsWaitedForShortly) {
    CProcessMutex m;
    ASSERT_EQ(m.Create(kName), IPC_OK);
    const int64_t first = m.GetSemId();
    std::atomic<bool> held{false}, answered{false};
    std::thread holder([&] {
        ASSERT_EQ(m.Lock(), IPC_OK);
        held = true;
        WaitUntil([&] { return answered.load(); }, 20000);
        m.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 30000));
    std::thread([&] {
        CallClock::Scope call;
        MarkIpcRemovalsSeen();
        ASSERT_EQ(semctl(static_cast<int>(first), 0, IPC_RMID), 0);
        EXPECT_EQ(m.Lock(), IPC_SYS_ERROR) << "the call waited until the other thread let go";
        answered = true;
    }).join();
    holder.join();
    // Outside such a call the hold is waited for, and the set found again is taken after it.
    EXPECT_EQ(m.Lock(), IPC_OK);
    EXPECT_NE(m.GetSemId(), first);
    EXPECT_EQ(m.Unlock(), IPC_OK);
    m.Destroy();
}

// The process count removed between its opening and the join (a removal of every set still
// going on while a process starts): the join fails as a removal, so that the start joins again
// on the set the others make again rather than give up.
TEST(ProcessCountTest, ASetRemovedBeforeTheJoinIsARemoval) {
    CProcessCount count;
    ASSERT_EQ(count.OpenOrCreate("rt-test_pc_count"), IPC_OK);
    const int id = semget(MakeIpcKey("rt-test_pc_count", IpcKind::kSemaphoreSet), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
    const uint64_t before = IpcRemovalCount();
    EXPECT_EQ(count.Join(), IPC_SYS_ERROR);
    EXPECT_EQ(IpcRemovalCount(), before + 1);
    count.Close();
    // Found again by name: joined there.
    ASSERT_EQ(count.OpenOrCreate("rt-test_pc_count"), IPC_OK);
    EXPECT_EQ(count.Join(), IPC_OK);
    EXPECT_EQ(count.Count(), 1);
    EXPECT_EQ(count.Leave(nullptr), IPC_OK);
    semctl(semget(MakeIpcKey("rt-test_pc_count", IpcKind::kSemaphoreSet), 0, 0), 0, IPC_RMID);
}

// A bounded wait for the set keeps its place in the set's queue until its deadline (another
// thread's wait that came later comes after it), and past the deadline ends with 4, nothing
// held, once its giveUp says so.
TEST(ProcessMutexTest, ABoundedWaitKeepsItsPlaceThenGivesUpWhenItsTestSaysSo) {
    CProcessMutex holder, first, second;
    ASSERT_EQ(holder.OpenOrCreate(kName), IPC_OK);
    ASSERT_EQ(first.Open(kName), IPC_OK);
    ASSERT_EQ(second.Open(kName), IPC_OK);
    ASSERT_EQ(holder.Lock(), IPC_OK);
    WaitBound far;
    far.deadlineMs = CallClock::NowMs() + 60000;
    far.giveUp = [] { return true; };
    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<pid_t> firstTid{0}, secondTid{0};
    std::thread a([&] {
        firstTid = gettid();
        EXPECT_EQ(first.Lock(nullptr, nullptr, &far), IPC_OK);
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(1);
        first.Unlock();
    });
    ASSERT_TRUE(WaitUntilBlocked(firstTid));
    std::thread b([&] {
        secondTid = gettid();
        EXPECT_EQ(second.Lock(), IPC_OK);
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(2);
        second.Unlock();
    });
    ASSERT_TRUE(WaitUntilBlocked(secondTid));
    // Long enough for a wait in slices to have left the queue and joined it again behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * WaitBound::kLookMs));
    ASSERT_EQ(holder.Unlock(), IPC_OK);
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    ASSERT_EQ(holder.Lock(), IPC_OK);
    WaitBound near;
    near.deadlineMs = CallClock::NowMs() + 150;
    std::atomic<int> asked{0};
    near.giveUp = [&] { return ++asked >= 3; };
    EXPECT_EQ(first.Lock(nullptr, nullptr, &near), IPC_NOT_OPEN);
    EXPECT_GE(CallClock::NowMs(), near.deadlineMs + 2 * WaitBound::kLookMs);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(first.IsHeldByCaller());
    ASSERT_EQ(holder.Unlock(), IPC_OK);
    EXPECT_EQ(first.Lock(nullptr, nullptr, &near), IPC_OK) << "a free set is taken at once";
    first.Unlock();
}

TEST(ProcessMutexTest, LockedIncrementAndDecrement) {
    long counter = 5;
    EXPECT_TRUE(CProcessMutex::LockedIncrement(kName, &counter));
    EXPECT_TRUE(CProcessMutex::LockedIncrement(kName, &counter));
    EXPECT_TRUE(CProcessMutex::LockedDecrement(kName, &counter));
    EXPECT_EQ(counter, 6);
    EXPECT_FALSE(CProcessMutex::LockedIncrement("", &counter));
    CProcessMutex::Remove(kName);
}

// Inside a burst of removals another process makes the set and the removal takes it again, over
// and over: an opening that finds no set, then meets one made meanwhile when it creates, may
// find it gone again when it opens. It looks again and answers IPC_OK, not IPC_NOT_FOUND.
TEST(ProcessMutexTest, ASetMadeAndRemovedAgainAroundAnOpeningIsLookedForAgain) {
    CProcessMutex::Remove(kName);
    const key_t key = MakeIpcKey(kName, IpcKind::kSemaphoreSet);
    std::atomic<bool> stop{false};
    std::atomic<long> flaps{0};
    std::thread flapper([&] {
        while (!stop) {
            const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
            if (id >= 0) {
                semctl(id, 0, IPC_RMID);
                ++flaps;
            }
        }
    });
    const uint64_t noted = IpcRemovalCount();
    int failed = 0, opened = 0;
    // Until the opening met the set made and removed again between its steps a few times.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (IpcRemovalCount() - noted < 200 && std::chrono::steady_clock::now() < end) {
        CProcessMutex m;
        const int res = m.OpenOrCreate(kName);
        if (res == IPC_OK) {
            ++opened;
            m.Destroy();
        } else if (res != IPC_FOREIGN) {
            // IPC_FOREIGN: the set went between its look-up and its owner's check, also noted as
            // a removal; the caller's join looks again.
            ++failed;
        }
    }
    stop = true;
    flapper.join();
    CProcessMutex::Remove(kName);
    EXPECT_GT(flaps.load(), 0);
    EXPECT_GE(IpcRemovalCount() - noted, 200u) << "the openings never met the set's removal";
    EXPECT_EQ(failed, 0) << "of " << opened + failed << " openings";
}

}  // namespace
