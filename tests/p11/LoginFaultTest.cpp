// C_Login with a device fault at each command it sends, through the module and a fresh
// virtual token: the login state a caller sees always matches the answer it got. An error
// leaves the session public, with no private object to find or use; CKR_OK means the private
// key is there and signs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/pkcs11.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

const std::string kPin = "730518";
char kLabel[] = "login-fault-key";

class LoginFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.Start(&error)) << error;
        m_token.Control("buttons auto-ok");
        f = hmtest::ModuleFunctions(HM_MODULE_PATH);
        ASSERT_NE(f, nullptr) << dlerror();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(FindSlot());
    }
    void TearDown() override {
        if (f != nullptr) f->C_Finalize(nullptr);
    }

    // The token's slot; a fault may have made the token leave and come back meanwhile.
    bool FindSlot() { return hmtest::WaitForTokenSlot(f, &m_slot); }
    CK_SESSION_HANDLE Open() {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        if (rv != CKR_OK && FindSlot()) {
            rv = f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        }
        EXPECT_EQ(rv, CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h) {
        std::string copy = kPin;
        return f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size());
    }
    long Commands() { return m_token.Stat("commands"); }
    // Unplugs and re-plugs the token: the module forgets its mirror of the token's areas, so
    // the next login reads the private area from the token again.
    bool Replug() {
        m_token.Control("unplug");
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            CK_ULONG count = 1;
            gone = f->C_GetSlotList(CK_TRUE, &m_slot, &count) == CKR_OK && count == 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_token.Control("plug");
        return gone && FindSlot();
    }

    void MakeKey() {
        CK_SESSION_HANDLE h = Open();
        ASSERT_EQ(Login(h), CKR_OK);
        CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
        ASSERT_EQ(hmtest::RsaKeyPairRequest(kLabel, 1024, false).Generate(f, h, &pubKey, &prvKey),
                  CKR_OK);
        ASSERT_EQ(f->C_Logout(h), CKR_OK);
        ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
    }

    // What the session can do after the login: its state, the private key found, a signature.
    struct Seen {
        CK_STATE state = 0;
        CK_ULONG keys = 0;
        CK_RV sign = CKR_GENERAL_ERROR;
    };
    Seen Look(CK_SESSION_HANDLE h) {
        Seen seen;
        CK_SESSION_INFO info{};
        if (f->C_GetSessionInfo(h, &info) == CKR_OK) seen.state = info.state;
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_LABEL, kLabel, sizeof kLabel - 1}};
        CK_OBJECT_HANDLE key = 0;
        if (f->C_FindObjectsInit(h, tmpl, 2) == CKR_OK) {
            f->C_FindObjects(h, &key, 1, &seen.keys);
            f->C_FindObjectsFinal(h);
        }
        if (seen.keys == 1) {
            CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            CK_BYTE data[16] = {1, 2, 3}, signature[256];
            CK_ULONG length = sizeof signature;
            seen.sign = f->C_SignInit(h, &mechanism, key);
            if (seen.sign == CKR_OK) seen.sign = f->C_Sign(h, data, sizeof data, signature, &length);
        }
        return seen;
    }

    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID m_slot = 0;
};

TEST_F(LoginFaultTest, StateMatchesTheAnswerWithAFaultAtEachCommand) {
    MakeKey();
    // The commands of one clean login after a re-plug, the private area read among them.
    ASSERT_TRUE(Replug());
    CK_SESSION_HANDLE h = Open();
    long before = Commands();
    ASSERT_EQ(Login(h), CKR_OK);
    const long perLogin = Commands() - before;
    ASSERT_GT(perLogin, 0);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(h), CKR_OK);

    int failedLogins = 0, okLogins = 0;
    for (const char* fault : {"bad-csw", "empty-answer", "read-timeout"}) {
        for (long skip = 0; skip <= perLogin + 1; ++skip) {
            SCOPED_TRACE(std::string(fault) + " after " + std::to_string(skip));
            ASSERT_TRUE(Replug());
            h = Open();
            m_token.Control("fault " + std::string(fault) + " 1 " + std::to_string(skip));
            const CK_RV rv = Login(h);
            m_token.Control("clear-faults");
            const Seen seen = Look(h);
            if (rv == CKR_OK) {
                ++okLogins;
                EXPECT_EQ(seen.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
                EXPECT_EQ(seen.keys, 1u) << "logged in without the private key";
                EXPECT_EQ(seen.sign, CKR_OK);
                f->C_Logout(h);
            } else {
                ++failedLogins;
                EXPECT_NE(seen.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS))
                    << "login answered 0x" << std::hex << rv << " and left the user logged in";
                EXPECT_EQ(seen.keys, 0u) << "login answered 0x" << std::hex << rv;
            }
            f->C_CloseSession(h);
        }
    }
    // Both kinds of answer occurred: the faults hit the login's commands.
    EXPECT_GT(failedLogins, 0);
    EXPECT_GT(okLogins, 0);
}

// A signature whose answer is lost after its command reached the token: the token signed once,
// the caller hears of a device error (not a general one), and the next C_Sign signs once.
TEST_F(LoginFaultTest, ASignatureLostAfterItsCommandWentOutIsADeviceErrorAndNotSignedAgain) {
    MakeKey();
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h), CKR_OK);
    const auto signs = [&] {
        const std::string reply = m_token.Control("count 002A9E00");
        return reply.compare(0, 3, "OK ") == 0 ? std::stol(reply.substr(3)) : -1L;
    };
    for (const char* fault : {"read-timeout 1 0", "read-abort 1 1", "bad-csw 1", "empty-answer 1"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(m_token.Control(std::string("fault ") + fault + " after 002A9E00").substr(0, 2),
                  "OK");
        const long before = signs();
        Seen seen = Look(h);
        m_token.Control("clear-faults");
        ASSERT_EQ(seen.keys, 1u);
        EXPECT_EQ(seen.sign, CKR_DEVICE_ERROR);
        EXPECT_EQ(signs() - before, 1);
        const long next = signs();
        seen = Look(h);
        EXPECT_EQ(seen.sign, CKR_OK);
        EXPECT_EQ(signs() - next, 1);
    }
    f->C_Logout(h);
    f->C_CloseSession(h);
}

}  // namespace
