#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "runtime/Thread.h"
#include "runtime/ThreadMutex.h"
#include "runtime/TurnMutex.h"

namespace {

TEST(ThreadMutexTest, RecursiveForOwnerAndIgnoresForeignUnlock) {
    ThreadMutex mutex;
    mutex.Lock();
    mutex.Lock();
    mutex.Unlock();
    EXPECT_TRUE(mutex.IsHeldByCaller());

    std::atomic<bool> gotIt{false};
    std::atomic<pid_t> tid{0};
    std::thread other([&] {
        tid = gettid();
        mutex.Unlock();  // not the owner: no effect
        mutex.Lock();
        gotIt = true;
        mutex.Unlock();
    });
    // The other thread cannot get in while we hold one level.
    EXPECT_TRUE(WaitUntilBlocked(tid));
    EXPECT_FALSE(gotIt.load());
    EXPECT_TRUE(mutex.IsHeldByCaller());
    mutex.Unlock();
    other.join();
    EXPECT_TRUE(gotIt.load());
    EXPECT_FALSE(mutex.IsHeldByCaller());
    mutex.Unlock();  // on a free mutex: no effect
    EXPECT_EQ(mutex.GetCount(), 0);
}

TEST(ThreadMutexTest, ExcludesThreads) {
    ThreadMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ThreadMutexHolder outer(&mutex);
                ThreadMutexHolder inner(&mutex);
                long v = counter;
                counter = v + 1;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
}

// Threads get the lock in the order they asked for it: the holder that asks again as soon as it
// let go queues behind them, and a recursive holder keeps it.
TEST(TurnMutexTest, ServesWaitersInTheOrderTheyCame) {
    TurnMutex mutex;
    std::mutex orderLock;
    std::vector<int> order;
    const auto note = [&](int who) {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(who);
    };
    mutex.Lock();
    mutex.Lock();
    mutex.Unlock();
    EXPECT_TRUE(mutex.IsHeldByCaller());
    std::vector<std::thread> threads;
    for (int who = 1; who <= 4; ++who) {
        threads.emplace_back([&, who] {
            mutex.Lock();
            note(who);
            mutex.Unlock();
        });
        ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == static_cast<size_t>(who); }, 10000));
    }
    mutex.Unlock();
    mutex.Lock();
    note(0);
    mutex.Unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0}));
}

// A bounded wait keeps its place until its deadline; past it, it leaves without the lock when
// its giveUp says so, and the one behind it is first in line then; a giveUp that never says so
// keeps it waiting in its place.
TEST(TurnMutexTest, ABoundedWaitGivesUpPastItsDeadlineOnlyWhenItsTestSaysSo) {
    TurnMutex mutex;
    mutex.Lock();
    std::atomic<bool> giveUp{true};
    WaitBound bound;
    bound.giveUp = [&] { return giveUp.load(); };
    bound.deadlineMs = CallClock::NowMs() + 150;
    std::atomic<int> answer{-1};
    std::thread bounded([&] {
        answer = mutex.Lock(&bound) ? 1 : 0;
        if (answer == 1) mutex.Unlock();
    });
    std::atomic<bool> behindGotIt{false};
    ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == 1; }, 10000));
    std::thread behind([&] {
        mutex.Lock();
        behindGotIt = true;
        mutex.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == 2; }, 10000));
    bounded.join();
    EXPECT_EQ(answer, 0) << "given up";
    EXPECT_GE(CallClock::NowMs(), bound.deadlineMs);
    EXPECT_EQ(mutex.Waiting(), 1u);
    mutex.Unlock();
    behind.join();
    EXPECT_TRUE(behindGotIt);

    // Past the deadline without a reason to give up: it waits, first in line, and gets it.
    mutex.Lock();
    giveUp = false;
    bound.deadlineMs = CallClock::NowMs() + 50;
    answer = -1;
    std::vector<int> order;
    std::mutex orderLock;
    std::thread patient([&] {
        answer = mutex.Lock(&bound) ? 1 : 0;
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(1);
        mutex.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == 1; }, 10000));
    std::thread later([&] {
        mutex.Lock();
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(2);
        mutex.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return mutex.Waiting() == 2; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answer, -1) << "still waiting past its deadline";
    mutex.Unlock();
    patient.join();
    later.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A routine that follows the module's protocol and waits on a pipe for its wake-up.
struct PipeWorker {
    int fds[2];
    std::atomic<int> loops{0};
    bool cancelAnswer = true;
    PipeWorker() { EXPECT_EQ(pipe(fds), 0); }
    ~PipeWorker() {
        close(fds[0]);
        close(fds[1]);
    }
    static void* Run(void* p) {
        auto* record = static_cast<ThreadStartRecord*>(p);
        auto* self = static_cast<PipeWorker*>(record->arg);
        record->thread->SetRunning();
        while (!record->thread->IsStopRequested()) {
            struct pollfd pfd = {self->fds[0], POLLIN, 0};
            poll(&pfd, 1, 20);
            ++self->loops;
        }
        record->thread->SetExited(7);
        return nullptr;
    }
    static bool Cancel(void* p) {
        auto* self = static_cast<PipeWorker*>(p);
        char c = 'x';
        EXPECT_EQ(write(self->fds[1], &c, 1), 1);
        return self->cancelAnswer;
    }
};

TEST(ThreadTest, StopWakesAndJoins) {
    PipeWorker worker;
    Thread thread;
    ASSERT_EQ(thread.Start(&PipeWorker::Run, &PipeWorker::Cancel, &worker), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.IsRunning(); }));
    uint32_t id = 0;
    EXPECT_EQ(thread.GetId(&id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(thread.GetId(nullptr), 2);
    thread.Stop(Thread::kWaitForever);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetExitCode(), 7u);
    EXPECT_EQ(thread.GetId(&id), 0);
    EXPECT_EQ(id, 0u);
    // Restartable after a stop.
    ASSERT_EQ(thread.Start(&PipeWorker::Run, &PipeWorker::Cancel, &worker), 0);
    thread.Stop(Thread::kWaitForever);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, ForkedCopyNeitherWakesNorWaitsForTheParentsThread) {
    PipeWorker worker;
    Thread thread;
    ASSERT_EQ(thread.Start(&PipeWorker::Run, &PipeWorker::Cancel, &worker), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.IsRunning(); }));
    SyncPipe done;
    pid_t child = ForkChild([&] {
        thread.Stop(Thread::kWaitForever);  // the thread is the parent's: nothing to stop
        bool forgotten = !thread.IsRunning() && thread.WaitForExit(Thread::kWaitForever);
        done.Signal();
        return forgotten ? 0 : 1;
    });
    char c = done.WaitFor(5000);
    if (c != 'x') kill(child, SIGKILL);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(WaitChild(child), 0);
    struct pollfd pfd = {worker.fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);  // the cancel callback never ran for it
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop(Thread::kWaitForever);
    EXPECT_EQ(thread.GetExitCode(), 7u);
}

TEST(ThreadTest, RefusingCallbackStillEndsThreadWithoutCancel) {
    StderrCapture err;
    PipeWorker worker;
    worker.cancelAnswer = false;
    Thread thread;
    ASSERT_EQ(thread.Start(&PipeWorker::Run, &PipeWorker::Cancel, &worker), 0);
    thread.Stop(5000);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetExitCode(), 7u);
    EXPECT_NE(err.Text().find("thread can not cancel by cancel function"), std::string::npos);
}

// A routine that neither polls the stop flag nor has a cancel callback, and ends only when
// the test releases it.
struct StubbornWorker {
    SyncPipe release;
    static void* Run(void* p) {
        auto* record = static_cast<ThreadStartRecord*>(p);
        record->thread->SetRunning();
        static_cast<StubbornWorker*>(record->arg)->release.WaitFor(20000);
        record->thread->SetExited(9);
        return nullptr;
    }
};

TEST(ThreadTest, StopGivesUpAfterItsWaitAndKeepsTheThread) {
    StderrCapture err;
    StubbornWorker worker;
    Thread thread;
    ASSERT_EQ(thread.Start(&StubbornWorker::Run, nullptr, &worker), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.IsRunning(); }));
    thread.Stop(30);  // returns without the thread
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_NE(err.Text().find("did not end within 30 ms"), std::string::npos);
    worker.release.Signal();
    thread.Stop(Thread::kWaitForever);  // still attached: this one joins it
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetExitCode(), 9u);
}

TEST(ThreadTest, StopWithoutCallbackAndIdleCases) {
    Thread idle;
    idle.Stop(0);  // never started: nothing happens
    EXPECT_TRUE(idle.WaitForExit(0));
    PipeWorker worker;
    {
        Thread thread;
        ASSERT_EQ(thread.Start(&PipeWorker::Run, nullptr, &worker), 0);
        ASSERT_TRUE(WaitUntil([&] { return thread.IsRunning(); }));
        EXPECT_FALSE(thread.WaitForExit(30));
        // Destruction stops (stop flag, polled by the routine) and joins.
    }
    EXPECT_GT(worker.loops.load(), 0);
}

TEST(ThreadTest, ShortRoutineWithoutProtocolIsReaped) {
    Thread thread;
    static std::atomic<int> ran{0};
    ran = 0;
    auto routine = [](void*) -> void* {
        ++ran;
        return nullptr;
    };
    ASSERT_EQ(thread.Start(routine, nullptr, nullptr), 0);
    EXPECT_TRUE(thread.WaitForExit(Thread::kWaitForever));
    ASSERT_EQ(thread.Start(routine, nullptr, nullptr), 0);  // the ended thread is reaped
    thread.Stop(Thread::kWaitForever);
    EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadTest, CurrentTimespec) {
    HmTimespec ts = {11, 22};
    EXPECT_EQ(GetCurrentTimespec(&ts, 2), 0);
    EXPECT_EQ(ts.tv_sec, 11u);
    EXPECT_EQ(ts.tv_nsec, 22u);
    EXPECT_EQ(GetCurrentTimespec(&ts, 1), 1);
    EXPECT_GT(ts.tv_sec, 1600000000u);
    EXPECT_LT(ts.tv_nsec, 1000000000u);
    EXPECT_EQ(ts.tv_nsec % 1000, 0u);
}

}  // namespace
