/*
 * Exercises the named System V semaphore wrappers: lookup and creation by name, post and wait, a
 * waiter kept blocked until a post, and removal. It also checks that SemWaitAll stops at the first
 * failing id, and that a forked child's post is gone once that child exits.
 */
#include <gtest/gtest.h>
#include <sys/sem.h>

#include <atomic>
#include <thread>

#include "TestHelpers.h"
#include "runtime/SysVSemaphore.h"

namespace {

TEST(SysVSemaphoreTest, CreateOpenPostWait) {
    // Empty names are refused by both calls, and opening a name before it exists gives -1.
    EXPECT_EQ(SemCreate(""), -1);
    EXPECT_EQ(SemOpen(""), -1);
    EXPECT_EQ(SemOpen("rt-sem-a"), -1);
    int64_t id = SemCreate("rt-sem-a");
    ASSERT_GE(id, 0);
    // A second create of an existing name fails rather than returning the same id.
    EXPECT_EQ(SemCreate("rt-sem-a"), -1);
    EXPECT_EQ(SemOpen("rt-sem-a"), id);  // after its polls
    EXPECT_EQ(SemPost(id), 0);
    EXPECT_EQ(SemOpen("rt-sem-a"), id);
    EXPECT_EQ(SemWait(id), 0);

    std::atomic<bool> woke{false};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        EXPECT_EQ(SemWait(id), 0);
        woke = true;
    });
    // The waiter must already sleep in SemWait, so the post below is what wakes it; otherwise the
    // post could land first and the wait would pass without blocking.
    EXPECT_TRUE(WaitUntilBlocked(tid));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(SemPost(id), 0);
    waiter.join();
    EXPECT_EQ(SemClose(id), 0);
    EXPECT_EQ(SemRemove(id), 0);
    // Removing -1 reports success, while removing or posting an id already removed gives 5.
    EXPECT_EQ(SemRemove(-1), 0);
    EXPECT_EQ(SemRemove(id), 5);
    EXPECT_EQ(SemPost(id), 5);
}

TEST(SysVSemaphoreTest, WaitAllStopsAtFirstFailure) {
    int64_t a = SemCreate("rt-sem-b");
    ASSERT_GE(a, 0);
    SemPost(a);
    // The second id is one the test expects no set at, so the wait fails there after taking from
    // the first.
    int64_t ids[2] = {a, 0x7FFFFFF0};
    EXPECT_EQ(SemWaitAll(ids, 2), 5);
    // A count of 0 shows the first semaphore stays decremented after the failure is reported.
    EXPECT_EQ(semctl(static_cast<int>(a), 0, GETVAL), 0);  // the first was taken
    SemPost(a);
    EXPECT_EQ(SemWaitAll(ids, 1), 0);
    SemRemove(a);
}

TEST(SysVSemaphoreTest, DyingProcessIsUndone) {
    int64_t id = SemCreate("rt-sem-c");
    ASSERT_GE(id, 0);
    SyncPipe posted;
    pid_t child = ForkChild([&] {
        int64_t mine = SemOpen("rt-sem-c");
        if (mine != id || SemPost(mine) != 0) return 1;
        posted.Signal();
        return 0;
    });
    // The child's byte shows it posted before it exits; a result of 0 would mean a timeout or a
    // closed pipe.
    ASSERT_EQ(posted.WaitFor(), 'x');
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(semctl(static_cast<int>(id), 0, GETVAL), 0);  // its post went with it
    SemRemove(id);
}

}  // namespace
