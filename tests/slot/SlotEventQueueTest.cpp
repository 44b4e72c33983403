// The waits: order, merging, the 500-event bound, and cancel with a new generation after.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "slot/SlotEventQueue.h"

namespace {
// Fills only slot, code and parameter; every other SlotEvent field keeps its default.
SlotEvent Ev(uint32_t slot, uint32_t code, uint32_t param = 0) {
    SlotEvent e;
    e.slotId = slot;
    e.eventCode = code;
    e.param = param;
    return e;
}
// Bounds each wait on a worker thread, so a waiter that never wakes fails the test instead of
// hanging it.
constexpr auto kDeadline = std::chrono::seconds(20);
}  // namespace

// Slot 3 is pushed twice but comes out once, and the smallest pending id comes first whatever the
// push order. CKF_DONT_BLOCK returns CKR_NO_EVENT once nothing is left.
TEST(SlotEventQueue, SlotsSmallestFirstAndMerged) {
    SlotEventQueue q;
    q.PushSlot(3);
    q.PushSlot(1);
    q.PushSlot(3);
    CK_SLOT_ID s = 0;
    ASSERT_EQ(q.WaitSlot(CKF_DONT_BLOCK, &s), CKR_OK);
    EXPECT_EQ(s, 1u);
    ASSERT_EQ(q.WaitSlot(CKF_DONT_BLOCK, &s), CKR_OK);
    EXPECT_EQ(s, 3u);
    EXPECT_EQ(q.WaitSlot(CKF_DONT_BLOCK, &s), CKR_NO_EVENT);
}

TEST(SlotEventQueue, EventsInArrivalOrderOnceCollecting) {
    SlotEventQueue q;
    q.PushEvent(Ev(1, VZ_EVENT_WRITE_BEGIN));  // before any extended wait: not kept
    SlotEvent e;
    EXPECT_EQ(q.WaitEvent(CKF_DONT_BLOCK, &e), CKR_NO_EVENT);
    // The WaitEvent call above turned collection on, so these two are kept and come out in push
    // order with their parameters.
    q.PushEvent(Ev(2, VZ_EVENT_WRITE_BEGIN, 5));
    q.PushEvent(Ev(2, VZ_EVENT_WRITE_END, 6));
    ASSERT_EQ(q.WaitEvent(CKF_DONT_BLOCK, &e), CKR_OK);
    EXPECT_EQ(e.eventCode, VZ_EVENT_WRITE_BEGIN);
    EXPECT_EQ(e.param, 5u);
    ASSERT_EQ(q.WaitEvent(CKF_DONT_BLOCK, &e), CKR_OK);
    EXPECT_EQ(e.eventCode, VZ_EVENT_WRITE_END);
}

TEST(SlotEventQueue, KeepsNewest500) {
    SlotEventQueue q;
    q.SetCollectEvents(true);
    // Params run 0 to 509; only the newest 500 survive, so the 10 oldest are dropped and the first
    // out carries param 10.
    for (uint32_t i = 0; i < 510; ++i) q.PushEvent(Ev(1, 3, i));
    EXPECT_EQ(q.EventCount(), 500u);
    SlotEvent e;
    ASSERT_EQ(q.WaitEvent(CKF_DONT_BLOCK, &e), CKR_OK);
    EXPECT_EQ(e.param, 10u);
}

TEST(SlotEventQueue, BlockedWaiterWakesOnEvent) {
    SlotEventQueue q;
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        // Flags 0 means a blocking wait. The push below may land before or after the wait starts,
        // and either way the answer is slot 4. Any failure returns 0, which cannot match 4.
        CK_RV rv = q.WaitSlot(0, &s);
        return rv == CKR_OK ? s : 0;
    });
    q.PushSlot(4);
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 4u);
}

TEST(SlotEventQueue, CancelWakesEveryWaiterAndRestartWorksAgain) {
    SlotEventQueue q;
    q.SetCollectEvents(true);
    std::vector<std::future<CK_RV>> waiters;
    // Six waiters, three of each kind. Some may begin waiting only after Cancel, and they must get
    // the same answer.
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            CK_SLOT_ID s;
            return q.WaitSlot(0, &s);
        }));
        waiters.push_back(std::async(std::launch::async, [&] {
            SlotEvent e;
            return q.WaitEvent(0, &e);
        }));
    }
    q.Cancel();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(w.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    CK_SLOT_ID s;
    EXPECT_EQ(q.WaitSlot(0, &s), CKR_CRYPTOKI_NOT_INITIALIZED);  // still cancelled

    // Restart clears the cancelled state. The slot pushed next is then delivered to a blocking
    // wait.
    q.Restart();
    q.PushSlot(2);
    EXPECT_EQ(q.WaitSlot(0, &s), CKR_OK);
    EXPECT_EQ(s, 2u);
}
