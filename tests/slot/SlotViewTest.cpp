// The view hold of a slot: the slot's thread lock alone, for calls that keep to this process's
// view while nothing shared moved. It is taken only for a current view (a guest's, or a user's
// whose idle time-out has not run out), leaves the process lock to other processes, keeps the
// threads of the process apart like the full lock, and a sync under it works on the view it
// found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "SlotFakes.h"
#include "runtime/IpcNames.h"
#include "runtime/ProcessMutex.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/SlotTestPeer.h"

namespace {

using namespace std::chrono_literals;

// Runs `work` on another thread; false when it has not finished within the wait (the thread is
// left behind, blocked, which only a failing test does).
bool FinishesOnAnotherThread(std::function<void()> work, std::chrono::milliseconds wait = 2000ms) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work, done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(wait) == std::future_status::ready;
}

// Whether another process could take the slot's process lock now.
bool ProcessLockFree() { return ::ProcessLockFree(IpcNames::SlotMutex(1)); }

class SlotViewTest : public ::testing::Test {
protected:
    SlotFakes fakes;
    std::unique_ptr<CSlot> slot;

    void SetUp() override { Fresh(); }
    void Fresh() {
        slot = std::make_unique<CSlot>(1, "VZ SLOT 1", true, nullptr, fakes.Seams());
        ASSERT_EQ(slot->Initialize("00000001", 35), CKR_OK);
    }
    CK_RV LoginUser() {
        const std::string pin = "123456";
        return slot->LoginToToken(CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                                  pin.size());
    }
    // A user logged in under an idle time-out of a minute, `seconds` after the timer started.
    void UserIdleFor(time_t seconds) {
        fakes.store->timeoutMs = 60000;
        ASSERT_EQ(LoginUser(), CKR_OK);
        slot->ResetTimeout();
        SlotFakes::now += seconds;
    }
};

}  // namespace

// Only a current view on a usable token, of a guest or of a user whose idle time-out has not
// run out, is held with the thread lock alone; every other state leaves the call to the full
// lock, and the refusal holds nothing.
TEST_F(SlotViewTest, ViewHoldOnlyForACurrentView) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool held;
    };
    SlotEvent lowInitBegin;
    lowInitBegin.slotId = 1;
    lowInitBegin.eventCode = VZ_EVENT_TOKEN_LOWINIT_BEGIN;
    const Case cases[] = {
        {"current guest view", [] {}, true},
        {"another process moved the store", [this] { fakes.store->viewCurrent = false; }, false},
        {"user logged in", [this] { ASSERT_EQ(LoginUser(), CKR_OK); }, true},
        {"user logged in, idle timer running", [this] { UserIdleFor(59); }, true},
        {"user's idle time-out ran out", [this] { UserIdleFor(61); }, false},
        // Its private area closed, the process is a guest whose idle timer still counts it as
        // logged in: the full lock stops that timer first.
        {"guest with the login's timer still running",
         [this] {
             UserIdleFor(10);
             SlotTestPeer::SetLoginState(*slot, CSlot::LOGIN_GUEST);
         },
         false},
        {"security officer logged in",
         [this] {
             const std::string pin = "87654321";
             ASSERT_EQ(slot->LoginToToken(CKU_SO, reinterpret_cast<const CK_BYTE*>(pin.data()),
                                          pin.size()),
                       CKR_OK);
         },
         false},
        {"token removed", [this] { slot->_Clear(true); }, false},
        {"low-level initialisation under way", [&] { slot->OnSlotEvent(lowInitBegin); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        c.arrange();
        ASSERT_EQ(slot->LockView(), c.held);
        if (c.held) {
            // The token is the slot's current one here (a removed token's fake is gone).
            EXPECT_FALSE(slot->IsLockedByCaller());
            EXPECT_EQ(fakes.token->locks, 0);  // no token lock either
            slot->UnlockView();
        }
        // Nothing stays held: another thread takes the full lock at once.
        CSlot* s = slot.get();
        EXPECT_TRUE(FinishesOnAnotherThread([s] {
            if (s->Lock() == CKR_OK) s->Unlock();
        }));
    }
}

// The point of the view hold: other processes may take the slot lock meanwhile.
TEST_F(SlotViewTest, AViewHoldLeavesTheProcessLockToOtherProcesses) {
    ASSERT_TRUE(slot->LockView());
    EXPECT_TRUE(ProcessLockFree());
    slot->UnlockView();
    ASSERT_EQ(slot->Lock(), CKR_OK);
    EXPECT_FALSE(ProcessLockFree());
    slot->Unlock();
}

// A view hold and a full hold keep the threads of one process apart, either way round.
TEST_F(SlotViewTest, ThreadsOfTheProcessTakeTurnsUnderViewAndFullHolds) {
    CSlot* s = slot.get();
    // The other thread is joined before the slot goes: on a busy machine it may take its turn
    // only long after this thread let go.
    ASSERT_TRUE(slot->LockView());
    std::atomic<bool> locked{false};
    std::thread locker([s, &locked] {
        if (s->Lock() == CKR_OK) {
            locked = true;
            s->Unlock();
        }
    });
    std::this_thread::sleep_for(100ms);
    // Still waiting: the locker would have had the slot under this thread's view otherwise.
    const bool lockedEarly = locked;
    slot->UnlockView();
    locker.join();
    EXPECT_FALSE(lockedEarly);
    EXPECT_TRUE(locked);

    ASSERT_EQ(slot->Lock(), CKR_OK);
    std::atomic<bool> viewTaken{false};
    std::thread viewer([s, &viewTaken] {
        if (s->LockView()) {
            viewTaken = true;
            s->UnlockView();
        }
    });
    std::this_thread::sleep_for(100ms);
    // Still waiting: the viewer would have seen the slot under this thread's hold otherwise.
    const bool viewedEarly = viewTaken;
    slot->Unlock();
    viewer.join();
    EXPECT_FALSE(viewedEarly);
    EXPECT_TRUE(viewTaken);
}

// A sync asked for under a view hold leaves the store alone (the hold found the view current
// and the call works on it); under the full lock it syncs as before.
TEST_F(SlotViewTest, CheckUpdateSyncsOnlyUnderTheFullLock) {
    const int before = fakes.store->syncs;
    ASSERT_TRUE(slot->LockView());
    fakes.store->viewCurrent = false;  // a writer elsewhere finished meanwhile
    EXPECT_EQ(slot->CheckUpdate(), CKR_OK);
    EXPECT_EQ(fakes.store->syncs, before);
    slot->UnlockView();
    ASSERT_EQ(slot->Lock(), CKR_OK);
    EXPECT_EQ(slot->CheckUpdate(), CKR_OK);
    EXPECT_EQ(fakes.store->syncs, before + 1);
    slot->Unlock();
}

// A call that syncs nothing may hold a view that is not current (under the full lock it would
// read the same objects); an expired login still goes to the full lock, which logs off.
TEST_F(SlotViewTest, AViewThatNeedNotBeCurrentIsHeldUntilTheIdleTimeOutRunsOut) {
    fakes.store->viewCurrent = false;
    ASSERT_FALSE(slot->LockView());
    ASSERT_TRUE(slot->LockView(nullptr, false));
    EXPECT_FALSE(slot->IsLockedByCaller());
    slot->UnlockView();
    UserIdleFor(61);
    EXPECT_FALSE(slot->LockView(nullptr, false));
    ASSERT_EQ(slot->Lock(), CKR_OK);
    EXPECT_TRUE(slot->IsGuest());
    slot->Unlock();
}
