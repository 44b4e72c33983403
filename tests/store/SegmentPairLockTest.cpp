// The pair lock of an object area and segment 0: held together while it lives, and neither
// lock left behind when it goes or when it cannot take both.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "runtime/IpcNames.h"
#include "store/SegmentPairLock.h"
#include "tests/common/StoreFixture.h"

namespace {

using namespace std::chrono_literals;

class SegmentPairLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeBaseArea(base);
        ASSERT_EQ(info.Create(IpcNames::StoreArea(1, 0), 64, 1), 0);
        ASSERT_EQ(area.Create(IpcNames::StoreArea(1, 1), 64, 1), 0);
    }

    // Another thread takes the segment's lock and lets it go. The lock is recursive for the
    // thread that holds it, so only another thread sees whether it is free.
    static std::future<bool> LockFromAnotherThread(CShareMemory& seg) {
        return std::async(std::launch::async, [&seg] {
            if (seg.Lock() != 0) return false;
            seg.Unlock();
            return true;
        });
    }
    static bool Free(CShareMemory& seg) {
        auto other = LockFromAnotherThread(seg);
        return other.wait_for(10s) == std::future_status::ready && other.get();
    }

    CShareMemory base;
    CShareMemory info;
    CShareMemory area;
};

TEST_F(SegmentPairLockTest, HoldsBothUntilItGoes) {
    auto lock = std::make_unique<SegmentPairLock>(area, info);
    EXPECT_TRUE(Free(area) && Free(info)) << "construction takes nothing";
    ASSERT_EQ(lock->Take(), CKR_OK);
    auto waitArea = LockFromAnotherThread(area);
    auto waitInfo = LockFromAnotherThread(info);
    EXPECT_EQ(waitArea.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(waitInfo.wait_for(0ms), std::future_status::timeout);
    lock.reset();
    for (auto* wait : {&waitArea, &waitInfo}) {
        CShareMemory& seg = wait == &waitArea ? area : info;
        const bool released = wait->wait_for(10s) == std::future_status::ready;
        if (!released) seg.Unlock();  // lets the waiting thread end
        EXPECT_TRUE(released) << (wait == &waitArea ? "area" : "info") << " lock left held";
        EXPECT_TRUE(wait->get());
    }
}

TEST_F(SegmentPairLockTest, AClosedSegmentTakesNeither) {
    for (CShareMemory* closed : {&area, &info}) {
        CShareMemory& open = closed == &area ? info : area;
        ASSERT_EQ(closed->Close(), 0);
        {
            SegmentPairLock lock(area, info);
            EXPECT_FALSE(lock.BothOpen());
            EXPECT_EQ(lock.Take(), CKR_DEVICE_ERROR);
            EXPECT_TRUE(Free(open));
        }
        EXPECT_TRUE(Free(open));
        ASSERT_EQ(closed->Open(IpcNames::StoreArea(1, closed == &area ? 1 : 0), 1), 0);
    }
}

}  // namespace
