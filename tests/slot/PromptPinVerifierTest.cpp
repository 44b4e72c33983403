// The prompt app's PIN check that a slot installs on every token it makes: a login on the slot
// found by id, its results mapped to the state word of the next prompt, the slot brought up to
// date after a login and after a token failure.
#include <gtest/gtest.h>

#include <string>

#include "SlotFakes.h"
#include "slot/CSlotManager.h"
#include "slot/PromptPinVerifier.h"
#include "token/CPromptAppLauncher.h"

namespace {

using Launcher = CPromptAppLauncher;

class PromptPinVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = std::make_unique<CSlot>(1, "VZ SLOT 1", true, &manager, fakes.Seams());
        ASSERT_EQ(made->Initialize("00000001", 35), CKR_OK);
        slot = made.get();
        manager.AttachSlot(std::move(made));
    }

    // Through the step the token was given, as the launcher calls it.
    CK_RV Check(CK_SLOT_ID slotId, const std::string& pin, uint32_t* state) {
        const PromptPinSteps::Verifier verify = fakes.token->GetPromptPinSteps().verifier;
        if (verify == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
        return verify(slotId, reinterpret_cast<const CK_BYTE*>(pin.data()), pin.size(), state);
    }

    SlotFakes fakes;
    CSlotManager manager;
    CSlot* slot = nullptr;
};

TEST_F(PromptPinVerifierTest, LoginResultsAndStateWords) {
    const struct {
        const char* what;
        const char* pin;
        CK_RV verify;          // the token's VERIFY answer (CKR_OK: it compares the PIN)
        CK_RV pinInfo;         // GetPinInfo's answer
        uint8_t triesLeft;     // and the tries it reports
        CK_RV answer;
        uint32_t state;        // 0: not looked at (the PIN was taken)
        bool loggedIn;
        bool updated;          // the slot was brought up to date
    } cases[] = {
        {"right PIN", "123456", CKR_OK, CKR_OK, 5, CKR_OK, 0, true, true},
        {"wrong PIN, tries left", "999999", CKR_OK, CKR_OK, 3, CKR_PIN_INCORRECT, 3, false, false},
        {"wrong PIN, none left", "999999", CKR_OK, CKR_OK, 0, CKR_PIN_INCORRECT,
         Launcher::kStatePinLocked, false, false},
        {"wrong PIN, tries unknown", "999999", CKR_OK, CKR_DEVICE_ERROR, 0, CKR_PIN_INCORRECT,
         Launcher::kStateTokenFailed, false, false},
        {"invalid PIN", "123456", CKR_PIN_INVALID, CKR_OK, 5, CKR_PIN_INCORRECT,
         Launcher::kStatePinInvalid, false, false},
        {"too short", "12", CKR_OK, CKR_OK, 5, CKR_PIN_INCORRECT, Launcher::kStatePinLength,
         false, false},
        {"locked", "123456", CKR_PIN_LOCKED, CKR_OK, 5, CKR_PIN_LOCKED, Launcher::kStatePinLocked,
         false, false},
        // A failing token is never taken for a verified PIN.
        {"token failure", "123456", CKR_DEVICE_ERROR, CKR_OK, 5, CKR_DEVICE_ERROR,
         Launcher::kStateTokenFailed, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        slot->Logoff();
        fakes.token->verifyFailure = c.verify;
        fakes.token->pinInfoResult = c.pinInfo;
        fakes.token->userTriesLeft = c.triesLeft;
        fakes.token->tokenFlags = c.answer == CKR_OK ? 0 : CKF_USER_PIN_COUNT_LOW;
        const int syncs = fakes.store->syncs;
        uint32_t state = 0;
        EXPECT_EQ(Check(1, c.pin, &state), c.answer);
        if (c.state != 0) {
            EXPECT_EQ(state, c.state);
        }
        EXPECT_EQ(slot->IsUserLoggedIn(), c.loggedIn);
        EXPECT_EQ(fakes.store->syncs > syncs, c.updated);
        EXPECT_EQ(fakes.token->locks, 0) << "the slot lock is given back";
    }
}

// A wrong PIN marks the slot's stored PIN flags as C_Login does; a right one clears them.
TEST_F(PromptPinVerifierTest, StoredPinFlagsFollowTheLogin) {
    uint32_t state = 0;
    fakes.token->tokenFlags = CKF_USER_PIN_COUNT_LOW;
    EXPECT_EQ(Check(1, "999999", &state), CKR_PIN_INCORRECT);
    EXPECT_NE(fakes.store->info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(Check(1, "123456", &state), CKR_OK);
    EXPECT_EQ(fakes.store->info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
}

TEST_F(PromptPinVerifierTest, UnknownSlotIsATokenFailure) {
    uint32_t state = 0;
    EXPECT_EQ(Check(9, "123456", &state), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(state, Launcher::kStateTokenFailed);
    EXPECT_TRUE(fakes.token->verifies.empty());
}

}  // namespace
