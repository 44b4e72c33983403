// C_GetTokenInfo and E_GetPinInfo through the module and a fresh virtual token: the commands
// each sends to the token, and the SO PIN, which the module never verifies on this token,
// reading as locked with no tries while the user's PIN keeps its own state.
#include <gtest/gtest.h>

#include <string>

#include "runtime/pkcs11.h"
#include "tests/common/ModuleTokenTest.h"
#include "token/PinInfoRecord.h"

namespace {

constexpr CK_FLAGS kSoBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
constexpr CK_FLAGS kUserBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

class TokenInfoModuleTest : public hmtest::ModuleTokenTest {
protected:
    long Commands() { return m_token.Stat("commands"); }
    // The token's flags and the number of token commands C_GetTokenInfo sent for them.
    CK_FLAGS TokenFlags(long* commands) {
        CK_TOKEN_INFO info{};
        const long before = Commands();
        EXPECT_EQ(f->C_GetTokenInfo(m_slot, &info), CKR_OK);
        *commands = Commands() - before;
        return info.flags;
    }
    CK_RV Login(CK_SESSION_HANDLE h, std::string pin) {
        return f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    }
};

TEST_F(TokenInfoModuleTest, OnlyTheUserRetryByteIsAskedAndTheSOPinReadsLocked) {
    long commands = 0;
    CK_FLAGS flags = TokenFlags(&commands);
    EXPECT_EQ(commands, 1) << "C_GetTokenInfo: the user's retry byte only";
    EXPECT_EQ(flags & kSoBits, static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED));
    EXPECT_EQ(flags & kUserBits, 0u);
    const CK_FLAGS usable = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    EXPECT_EQ(flags & usable, usable);

    PinInfoRecord pin{};
    const long before = Commands();
    ASSERT_EQ(x->E_GetPinInfo(m_slot, &pin), CKR_OK);
    EXPECT_EQ(Commands() - before, 2) << "E_GetPinInfo: the user's retry byte, then the token information";
    EXPECT_GT(pin.bUserPinMaxRetries, 2);
    EXPECT_EQ(pin.bUserPinCurCounter, pin.bUserPinMaxRetries);
    EXPECT_EQ(pin.bSOPinMaxRetries, 0);
    EXPECT_EQ(pin.bSOPinCurCounter, 0);
    const CK_FLAGS pinFlags = pin.flags;  // the record is packed: copy before binding
    EXPECT_EQ(pinFlags & kSoBits, static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED));

    // The user's PIN keeps its own state beside the locked SO PIN, and still logs in.
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(Login(h, "000000"), CKR_PIN_INCORRECT);
    flags = TokenFlags(&commands);
    EXPECT_EQ(flags & (kUserBits | kSoBits), static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED));
    EXPECT_EQ(Login(h, hmtest::TestUserPin()), CKR_OK);
    flags = TokenFlags(&commands);
    EXPECT_EQ(flags & (kUserBits | kSoBits), static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED));
}

}  // namespace
