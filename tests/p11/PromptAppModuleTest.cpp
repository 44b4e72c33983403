// The external prompt app's PIN steps through the whole module: the function bodies with the
// real slot and session layers over a fresh virtual token, and the stand-in prompt app (the
// prompt program of this test's configuration record) answering through the reply FIFO.
// A PIN typed into the app logs the slot in as C_Login does; a new PIN goes through C_SetPIN.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/ModuleConfig.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"
#include "tests/common/VirtualTokenProcess.h"
#include "token/CPromptAppLauncher.h"
#include "vtoken/card/CardSecrets.h"

namespace {

const std::string kFactoryPin = vtoken::GetCardSecrets().defaultUserPin;
const std::string kAppOldPin = GetModuleConfig().promptChangeOldPin;
const char kNewPin[] = "24681357";
const char kPrivateLabel[] = "prompt-app-private";

CK_UTF8CHAR_PTR Utf8(const std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

class PromptAppModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(vtoken.Start(&error)) << error;
        ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        ASSERT_EQ(p11body::C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        slot = slots[0];
        TellStandIn();
    }
    void TearDown() override {
        p11body::C_Finalize(nullptr);
        vtoken.Stop();
        for (const char* name : {"HM_PROMPT_FIRST", "HM_PROMPT_RETRY", "HM_PROMPT_FIFO",
                                 "HM_PROMPT_KEY"})
            unsetenv(name);
    }

    // Where the stand-in answers and under which key.
    void TellStandIn() {
        char fifo[256];
        std::snprintf(fifo, sizeof fifo, GetModuleConfig().promptReplyFifoFormat,
                      static_cast<int>(slot));
        setenv("HM_PROMPT_FIFO", fifo, 1);
        std::string key;
        char digits[3];
        for (uint8_t byte : GetModuleConfig().promptReplyKey) {
            std::snprintf(digits, sizeof digits, "%02X", byte);
            key += digits;
        }
        setenv("HM_PROMPT_KEY", key.c_str(), 1);
    }
    static void Answer(const std::string& first, const std::string& retry = "silent") {
        setenv("HM_PROMPT_FIRST", first.c_str(), 1);
        setenv("HM_PROMPT_RETRY", retry.c_str(), 1);
    }
    CPromptAppLauncher Launcher() {
        return CPromptAppLauncher(slot, p11frame::Slots()->GetSlot(slot)->GetToken());
    }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(p11body::C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // A login in a session of its own; the session is closed again.
    CK_RV LoginOnce(const std::string& pin) {
        CK_SESSION_HANDLE h = Open();
        CK_RV rv = p11body::C_Login(h, CKU_USER, Utf8(pin), pin.size());
        p11body::C_CloseSession(h);
        return rv;
    }
    void SetPin(const std::string& from, const std::string& to) {
        CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_EQ(p11body::C_Login(h, CKU_USER, Utf8(from), from.size()), CKR_OK);
        ASSERT_EQ(p11body::C_SetPIN(h, Utf8(from), from.size(), Utf8(to), to.size()), CKR_OK);
        p11body::C_CloseSession(h);
    }
    void StorePrivateObject() {
        CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_EQ(p11body::C_Login(h, CKU_USER, Utf8(kFactoryPin), kFactoryPin.size()), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE value[] = {1, 2, 3};
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(kPrivateLabel), sizeof kPrivateLabel - 1},
            {CKA_VALUE, value, sizeof value},
        };
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(p11body::C_CreateObject(h, tmpl, 5, &object), CKR_OK);
        p11body::C_CloseSession(h);
    }
    static CK_ULONG PrivateObjectsSeenBy(CK_SESSION_HANDLE h) {
        CK_ATTRIBUTE find[] = {
            {CKA_LABEL, const_cast<char*>(kPrivateLabel), sizeof kPrivateLabel - 1}};
        EXPECT_EQ(p11body::C_FindObjectsInit(h, find, 1), CKR_OK);
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        EXPECT_EQ(p11body::C_FindObjects(h, found, 4, &count), CKR_OK);
        p11body::C_FindObjectsFinal(h);
        return count;
    }
    CK_FLAGS TokenFlags() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11body::C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags;
    }
    // The slot's token record asks for a new user PIN, as after C_InitPIN.
    void AskForANewPin() {
        CSlot* target = p11frame::Slots()->GetSlot(slot);
        ASSERT_EQ(target->Lock(), CKR_OK);
        CK_TOKEN_INFO info{};
        CK_RV rv = target->GetStore()->GetTokenInfo(&info);
        if (rv == CKR_OK) {
            rv = target->GetStore()->SetLoginInfo(info.flags | CKF_USER_PIN_TO_BE_CHANGED);
        }
        target->Unlock();
        ASSERT_EQ(rv, CKR_OK);
    }
    static CK_STATE StateOf(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11body::C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }

    VirtualTokenProcess vtoken{{{}, {"--fresh"}}};
    CK_SLOT_ID slot = 0;
};

// A wrong PIN first, then the right one: the slot is logged in, so a session of this process
// that was open all along now sees the private object.
TEST_F(PromptAppModuleTest, RightPinLogsTheSlotIn) {
    StorePrivateObject();
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(PrivateObjectsSeenBy(h), 0u);
    Answer("000000", kFactoryPin);
    CPromptAppLauncher launcher = Launcher();
    EXPECT_EQ(launcher.VerifyUserPin(), CKR_OK);
    EXPECT_EQ(launcher.GetStateWord(), vtoken::GetCardSecrets().pinMaxTries - 1u);
    EXPECT_EQ(StateOf(h), static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
    EXPECT_EQ(PrivateObjectsSeenBy(h), 1u);
    EXPECT_EQ(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u) << "the slot's PIN flags follow";
}

// A refused PIN shows its state word in the next prompt, which the user cancels ("0xcancel"):
// the slot stays logged out, and its stored PIN flags record a wrong PIN as C_Login does.
TEST_F(PromptAppModuleTest, RefusedPinThenCancel) {
    const struct {
        const char* pin;
        uint32_t state;
        bool triesSpent;
    } cases[] = {
        {"12", CPromptAppLauncher::kStatePinLength, false},
        {"000000", vtoken::GetCardSecrets().pinMaxTries - 1u, true},
    };
    CK_SESSION_HANDLE h = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        Answer(c.pin, "cancel");
        CPromptAppLauncher launcher = Launcher();
        EXPECT_EQ(launcher.VerifyUserPin(), CPromptAppLauncher::kLoginCancelled);
        EXPECT_EQ(launcher.GetStateWord(), c.state);
        EXPECT_EQ(StateOf(h), static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
        EXPECT_EQ((TokenFlags() & CKF_USER_PIN_COUNT_LOW) != 0, c.triesSpent);
    }
    EXPECT_EQ(PrivateObjectsSeenBy(h), 0u);
}

// With no session open the app's new PIN replaces the record's old PIN through C_SetPIN: the
// new PIN logs in, the token record's demand for a new PIN is met, and no session is left
// behind.
TEST_F(PromptAppModuleTest, PinChangeWithNoSessionOpen) {
    SetPin(kFactoryPin, kAppOldPin);
    AskForANewPin();
    ASSERT_NE(TokenFlags() & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    Answer(kNewPin);
    EXPECT_EQ(Launcher().ChangeUserPin(), CKR_OK);
    EXPECT_EQ(p11frame::Sessions()->GetSessionCount(slot), 0u);
    EXPECT_EQ(TokenFlags() & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_EQ(LoginOnce(kAppOldPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(LoginOnce(kNewPin), CKR_OK);
}

TEST_F(PromptAppModuleTest, PinChangeWithASessionOpenIsRefused) {
    SetPin(kFactoryPin, kAppOldPin);
    CK_SESSION_HANDLE h = Open();
    Answer(kNewPin);
    EXPECT_EQ(Launcher().ChangeUserPin(), CKR_SESSION_EXISTS);
    p11body::C_CloseSession(h);
    EXPECT_EQ(LoginOnce(kAppOldPin), CKR_OK) << "the PIN is unchanged";
}

}  // namespace
