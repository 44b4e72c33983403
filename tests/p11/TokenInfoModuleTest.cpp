// C_GetTokenInfo and E_GetPinInfo through the module and a fresh virtual token: the commands
// each sends to the token, and the SO PIN, which the module never verifies on this token,
// reading as locked with no tries while the user's PIN keeps its own state. The mechanisms the
// token offers, each with its key sizes and what it may be used for.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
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

// Every mechanism the token offers, with its smallest and largest key and its uses, as a client
// that honours them reads them: only the RSA ones run on the token (CKF_HW), and the SSF33 and
// SCB2 ciphers join them when the token carries those. Nothing else is offered, SM2 included.
TEST_F(TokenInfoModuleTest, EveryMechanismWithItsKeySizesAndUses) {
    constexpr CK_FLAGS kHw = CKF_HW, kEnc = CKF_ENCRYPT | CKF_DECRYPT, kWrap = CKF_WRAP | CKF_UNWRAP;
    constexpr CK_FLAGS kRsa = kHw | kEnc | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                              CKF_VERIFY_RECOVER | kWrap;
    constexpr CK_FLAGS kHashSign = kHw | CKF_SIGN | CKF_VERIFY;
    const struct {
        const char* name;
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } rows[] = {
        {"CKM_RSA_PKCS_KEY_PAIR_GEN", CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, kHw | CKF_GENERATE_KEY_PAIR},
        {"CKM_RSA_PKCS", CKM_RSA_PKCS, 1024, 2048, kRsa},
        {"CKM_RSA_X_509", CKM_RSA_X_509, 1024, 2048, kRsa},
        {"CKM_MD5_RSA_PKCS", CKM_MD5_RSA_PKCS, 1024, 2048, kHashSign},
        {"CKM_SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, 1024, 2048, kHashSign},
        {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, 1024, 2048, kHashSign},
        {"CKM_MD2", CKM_MD2, 0, 0, CKF_DIGEST},
        {"CKM_MD5", CKM_MD5, 0, 0, CKF_DIGEST},
        {"CKM_SHA_1", CKM_SHA_1, 0, 0, CKF_DIGEST},
        {"CKM_SHA256", CKM_SHA256, 0, 0, CKF_DIGEST},
        {"CKM_SHA384", CKM_SHA384, 0, 0, CKF_DIGEST},
        {"CKM_SHA512", CKM_SHA512, 0, 0, CKF_DIGEST},
        {"CKM_RC4", CKM_RC4, 8, 2048, kEnc},
        {"CKM_RC2_ECB", CKM_RC2_ECB, 8, 1024, kEnc | kWrap},
        {"CKM_RC2_CBC", CKM_RC2_CBC, 8, 1024, kEnc | kWrap},
        {"CKM_DES_ECB", CKM_DES_ECB, 8, 8, kEnc | kWrap},
        {"CKM_DES_CBC", CKM_DES_CBC, 8, 8, kEnc | kWrap},
        {"CKM_DES3_ECB", CKM_DES3_ECB, 24, 24, kEnc | kWrap},
        {"CKM_DES3_CBC", CKM_DES3_CBC, 24, 24, kEnc | kWrap},
        {"CKM_AES_ECB", CKM_AES_ECB, 16, 16, kEnc},
        {"CKM_AES_CBC", CKM_AES_CBC, 16, 16, kEnc},
        {"CKM_RC4_KEY_GEN", CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
        {"CKM_RC2_KEY_GEN", CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
        {"CKM_DES_KEY_GEN", CKM_DES_KEY_GEN, 56, 56, CKF_GENERATE},
        {"CKM_DES3_KEY_GEN", CKM_DES3_KEY_GEN, 112, 112, CKF_GENERATE},
        {"CKM_AES_KEY_GEN", CKM_AES_KEY_GEN, 128, 128, CKF_GENERATE},
        {"CKM_GENERIC_SECRET_KEY_GEN", CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE},
        // The token's own ciphers.
        {"SSF33 key generation", 0x80000021UL, 128, 128, kHw | CKF_GENERATE_KEY_PAIR},
        {"CKM_SSF33_CBC", CKM_SSF33_CBC, 16, 16, kHw | kEnc | kWrap},
        {"CKM_SSF33_ECB", CKM_SSF33_ECB, 16, 16, kHw | kEnc | kWrap},
        {"CKM_SSF33_CBC_PAD", CKM_SSF33_CBC_PAD, 16, 16, kHw | kEnc | kWrap},
        {"CKM_SCB2_KEY_ANNOUNCE", CKM_SCB2_KEY_ANNOUNCE, 128, 128, kHw | CKF_GENERATE_KEY_PAIR},
        {"CKM_SCB2_CBC", CKM_SCB2_CBC, 32, 32, kHw | kEnc | kWrap},
        {"CKM_SCB2_ECB", CKM_SCB2_ECB, 32, 32, kHw | kEnc | kWrap},
        {"CKM_SCB2_CBC_PAD", CKM_SCB2_CBC_PAD, 32, 32, kHw | kEnc | kWrap},
    };
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetMechanismList(m_slot, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(f->C_GetMechanismList(m_slot, list.data(), &count), CKR_OK);
    std::set<CK_MECHANISM_TYPE> offered(list.begin(), list.end());
    EXPECT_EQ(offered.size(), sizeof rows / sizeof rows[0]) << "what the token offers";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(offered.count(row.type), 1u) << "not listed";
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(f->C_GetMechanismInfo(m_slot, row.type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, row.min);
        EXPECT_EQ(info.ulMaxKeySize, row.max);
        EXPECT_EQ(info.flags, row.flags);
    }
    for (CK_MECHANISM_TYPE absent : {CKM_SM2_CRYPT, CKM_SM2_KEY_PAIR_GEN, CKM_SHA512_RSA_PKCS}) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(f->C_GetMechanismInfo(m_slot, absent, &info), static_cast<CK_RV>(CKR_MECHANISM_INVALID))
            << std::hex << absent;
    }
}

}  // namespace
