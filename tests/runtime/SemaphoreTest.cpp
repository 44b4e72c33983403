/*
 * Checks the Semaphore wrapper against the real system. Create must leave no named entry in
 * /dev/shm, and a post made before a wait must not be lost. A post on one semaphore must not wake
 * a thread waiting on another. A signal delivered to a blocked waiter must not end its Wait.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "TestHelpers.h"
#include "runtime/Semaphore.h"

namespace {

// Counts /dev/shm entries whose names start with "sem.", where glibc keeps named POSIX semaphores,
// and returns -1 if the directory cannot be opened.
int CountShmEntries() {
    int count = 0;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return -1;
    while (struct dirent* e = readdir(dir)) {
        if (std::string(e->d_name).rfind("sem.", 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

TEST(SemaphoreTest, CreateLeavesNoNameAndCounts) {
    int before = CountShmEntries();
    Semaphore a, b;
    ASSERT_EQ(a.Create(), 0);
    ASSERT_EQ(b.Create(), 0);  // same microsecond or not, each gets its own
    // Both semaphores must have left no named entry behind, so the count is unchanged.
    EXPECT_EQ(CountShmEntries(), before);
    EXPECT_EQ(a.Post(), 0);
    EXPECT_EQ(a.Wait(), 0);  // the earlier post is not lost
    std::atomic<bool> woke{false};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        EXPECT_EQ(a.Wait(), 0);
        woke = true;
    });
    // The waiter is seen blocked both before and after b's post, so a wrong wake-up from b would
    // show in woke.
    EXPECT_TRUE(WaitUntilBlocked(tid));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(b.Post(), 0);  // another semaphore does not wake it
    EXPECT_TRUE(WaitUntilBlocked(tid));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(a.Post(), 0);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Close(), 0);
    EXPECT_EQ(a.Post(), 4);
}

TEST(SemaphoreTest, SignalDoesNotEndWait) {
    // The handler is installed with sa_flags 0, so without SA_RESTART a blocking call it
    // interrupts would return early with EINTR; Wait must keep waiting, leaving result at -1 until
    // the post, and the old action is put back at the end.
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    Semaphore s;
    ASSERT_EQ(s.Create(), 0);
    std::atomic<int> result{-1};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        result = s.Wait();
    });
    EXPECT_TRUE(WaitUntilBlocked(tid));
    pthread_kill(waiter.native_handle(), SIGUSR1);
    EXPECT_TRUE(WaitUntilBlocked(tid));
    EXPECT_EQ(result.load(), -1);
    s.Post();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    s.Close();
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
