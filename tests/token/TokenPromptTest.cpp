// The press-confirm step: the token lock is held for the whole wait for the button (so that no
// other process's command comes between the poll's commands) and let go after it, and the
// dialog is keyed to the slot id its UI has at the time.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/ScriptedDialogs.h"
#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"
#include "token/TokenPrompt.h"

namespace {

class LockCountingToken : public CTokenc7kVAZO {
public:
    LockCountingToken() : CTokenc7kVAZO(nullptr, "00000001", 0) {}
    CK_RV Lock() override {
        if (refuseLock) return CKR_DEVICE_ERROR;
        ++held;
        return CKR_OK;
    }
    CK_RV Unlock() override {
        --held;
        return CKR_OK;
    }
    // Confirmed at once, with the token's final word 9000.
    CK_RV GetButtonState(CK_BYTE* state) override {
        heldAtPoll.push_back(held);
        state[0] = 0x01, state[1] = 0x90, state[2] = 0x00;
        return CKR_OK;
    }
    bool refuseLock = false;
    int held = 0;
    std::vector<int> heldAtPoll;
};

TEST(TokenPromptTest, PressConfirmHoldsTheTokenLockForTheWait) {
    testdialogs::Reset();
    LockCountingToken token;
    TokenPrompt prompt(token, 3);
    prompt.UI().SetPollInterval(1);
    uint16_t sw = 0;
    ASSERT_EQ(prompt.PressConfirm("sign", &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(token.heldAtPoll, std::vector<int>{1});
    EXPECT_EQ(token.held, 0) << "let go after the wait";

    // A lock that cannot be had is not let go; the window is shown all the same.
    token.refuseLock = true;
    prompt.UI().SetSlotId(8);
    ASSERT_EQ(prompt.PressConfirm("sign", &sw), CKR_OK);
    EXPECT_EQ(token.held, 0);
    EXPECT_EQ(testdialogs::Recorded().pressSlots, (std::vector<unsigned>{3, 8}));
}

}  // namespace
