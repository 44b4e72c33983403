// One slot shared by the threads of a process: what a thread holding the slot lock sees stays
// put, the token is destroyed only under that lock, and the slot list may be read while a
// token comes and goes. The last test is meant for the ThreadSanitizer build (./build.sh tsan),
// which reports any access of those fields outside the lock; elsewhere it only checks that the
// slot stays consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SlotFakes.h"
#include "slot/CSlotManager.h"
#include "slot/SlotLockHolder.h"
#include "token/CTokenBase.h"

namespace {

class SlotThreadsTest : public ::testing::Test {
protected:
    SlotFakes fakes;
    CSlotManager manager;
    CSlot* slot = nullptr;

    void SetUp() override {
        manager.AttachSlot(std::make_unique<CSlot>(1, "VZ SLOT 1", true, nullptr, fakes.Seams()));
        slot = manager.GetSlot(1);
        ASSERT_NE(slot, nullptr);
    }
    void Connect() { ASSERT_EQ(slot->Initialize("00000001", 35), CKR_OK); }
    std::vector<CK_SLOT_ID> PresentSlots() {
        CK_SLOT_ID ids[4];
        CK_ULONG n = 4;
        EXPECT_EQ(manager.GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        return std::vector<CK_SLOT_ID>(ids, ids + n);
    }
};

}  // namespace

// A re-initialisation waits for the slot lock before it touches the presence: until the holder
// lets go, the holder sees the token it locked.
TEST_F(SlotThreadsTest, InitializeLeavesPresenceAloneWhileTheLockIsHeld) {
    Connect();
    ASSERT_EQ(slot->Lock(), CKR_OK);
    std::thread other([this] { slot->Initialize("00000001", 35); });
    bool changed = false;
    for (int i = 0; i < 50 && !changed; ++i) {
        changed = !slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->IsTokenValid() ||
                  PresentSlots().size() != 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    slot->Unlock();
    other.join();
    EXPECT_FALSE(changed);
    EXPECT_TRUE(slot->IsTokenPresent() && slot->IsTokenRecognized() && slot->IsTokenValid());
}

// _Clear destroys the token inside the slot lock, after giving back the token locks the slot
// took, also when the caller already held the slot.
TEST_F(SlotThreadsTest, ClearDestroysTheTokenUnderTheSlotLockWithItsLocksReturned) {
    for (bool nested : {false, true}) {
        Connect();
        bool slotLocked = false;
        int tokenLocks = -1;
        fakes.token->onDestroy = [&](const SlotToken& token) {
            slotLocked = slot->IsLockedByCaller();
            tokenLocks = token.locks;
        };
        if (nested) {
            ASSERT_EQ(slot->Lock(), CKR_OK);
        }
        slot->_Clear(false);
        EXPECT_EQ(slot->GetToken(), nullptr) << nested;
        EXPECT_TRUE(slotLocked) << nested;
        EXPECT_EQ(tokenLocks, 0) << nested;
        if (nested) slot->Unlock();
        EXPECT_FALSE(slot->IsLockedByCaller()) << nested;
    }
}

// Plug and unplug on one thread, slot work under the lock on another, the slot list on a
// third.
TEST_F(SlotThreadsTest, SlotListAndLockedWorkDuringPlugAndUnplug) {
    std::atomic<bool> done{false};
    std::thread plugger([&] {
        for (int i = 0; i < 200; ++i) {
            slot->Initialize("00000001", 35);
            // The last one unplugs: a token let go while it stays is taken up again by the
            // worker's next hold.
            slot->_Clear(i % 2 == 1);
        }
        done = true;
    });
    std::thread worker([&] {
        while (!done) {
            if (slot->Lock() != CKR_OK) continue;
            SlotLockHolder holder(slot);
            if (CTokenBase* token = slot->GetToken()) {
                EXPECT_EQ(token->GetName(), "fake");
            }
        }
    });
    size_t seen = 0;
    while (!done) seen += PresentSlots().size();
    plugger.join();
    worker.join();
    (void)seen;
    EXPECT_EQ(slot->GetToken(), nullptr);
    EXPECT_FALSE(slot->IsTokenRecognized());
}

// The idle question is answered without the slot lock while another thread logs in, works under
// the lock and logs off (for the ThreadSanitizer build; elsewhere it checks only the answers).
TEST_F(SlotThreadsTest, IdleTimeoutIsReadWithoutTheLockWhileTheSlotWorks) {
    Connect();
    fakes.store->timeoutMs = 1500;
    const std::string pin = "123456";
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i) {
            if (slot->Lock() != CKR_OK) continue;
            SlotLockHolder holder(slot);
            if (i % 2 == 0)
                slot->LoginToToken(CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()), pin.size());
            else
                slot->Logoff();
        }
        done = true;
    });
    while (!done) EXPECT_LE(slot->PeekTokenTimeout(), 2u);
    worker.join();
    EXPECT_EQ(slot->PeekTokenTimeout(), 2u);
}
