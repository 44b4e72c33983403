// Handles of private token objects across log-offs, through the module and a fresh virtual
// token with another process beside it. Whatever logged the user off (C_Logout, the idle
// time-out, another process's PIN change or wrong PINs) and however often, a call on such a
// handle asks for the login and sends the token nothing; the next login finds every object
// under its handle, as it was. A private session key does not come back: its handle is gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TokenKeysFixture.h"
#include "tests/common/RsaTestKey.h"

namespace p11codes {
namespace {

using LoggedOffHandleTest = TokenKeysTest;

TEST_F(LoggedOffHandleTest, EveryCallAsksForTheLoginAfterEveryKindOfLogOff) {
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    char label[] = "changed";
    CK_ATTRIBUTE relabel = {CKA_LABEL, label, sizeof label - 1};
    CK_RV ignored;
    const struct {
        const char* name;
        std::function<CK_RV()> run;
    } calls[] = {
        // First: in the idle row it is the call whose lock finds the time-out.
        {"C_SignInit", [&] { return f->C_SignInit(h, &sign, m_key); }},
        {"C_DecryptInit", [&] { return f->C_DecryptInit(h, &rsa, m_key); }},
        {"C_EncryptInit", [&] { return f->C_EncryptInit(h, &ecb, m_aes); }},
        {"C_GetAttributeValue of the data", [&] { Read(m_data, CKA_VALUE, &ignored); return ignored; }},
        {"C_GetAttributeValue of the key", [&] { Read(m_key, CKA_LABEL, &ignored); return ignored; }},
        {"C_SetAttributeValue", [&] { return f->C_SetAttributeValue(h, m_data, &relabel, 1); }},
        {"C_DestroyObject of the data", [&] { return f->C_DestroyObject(h, m_data); }},
        {"C_DestroyObject of the key", [&] { return f->C_DestroyObject(h, m_key); }},
        {"C_DestroyObject of the secret key", [&] { return f->C_DestroyObject(h, m_aes); }},
    };
    const std::string pins[] = {m_pin, "482915"};
    int nextPin = 1;
    const struct {
        const char* name;
        // Logs off; true when the first call's own lock does it.
        std::function<bool()> logOff;
        // After the calls (null: nothing).
        std::function<void()> after;
    } logOffs[] = {
        {"C_Logout", [&] { EXPECT_EQ(f->C_Logout(h), CKR_OK); return false; }, nullptr},
        // The objects stay listed until the caller's hold of the slot ends.
        {"C_Logout inside the caller's hold of the slot",
         [&] {
             EXPECT_EQ(x->E_LockSlot(m_slot), CKR_OK);
             EXPECT_EQ(f->C_Logout(h), CKR_OK);
             return false;
         },
         [&] { EXPECT_EQ(x->E_UnlockSlot(m_slot), CKR_OK); }},
        {"idle time-out",
         [&] {
             EXPECT_TRUE(IdleTimeOutRunsOut(1000)) << "the time-out never ran out";
             return true;
         },
         [&] { EXPECT_EQ(x->E_SetTokenInfoWord(m_slot, 0), CKR_OK); }},
        {"PIN changed by another process",
         [&] {
             const std::string next = pins[nextPin];
             EXPECT_EQ(Peer({"setpin", m_pin, next}), "rv 0x0");
             m_pin = next;
             nextPin = 1 - nextPin;
             AwaitEvent(kPinChanged);
             return false;
         },
         nullptr},
        {"one wrong PIN in another process", [&] { WrongPinElsewhere(); return false; }, nullptr},
        {"two wrong PINs in another process",
         [&] {
             WrongPinElsewhere();
             WrongPinElsewhere();
             return false;
         },
         nullptr},
    };
    for (const auto& logOff : logOffs) {
        SCOPED_TRACE(logOff.name);
        if (State() != CKS_RW_USER_FUNCTIONS) {
            ASSERT_EQ(Login(), CKR_OK);
        }
        const bool byFirstCall = logOff.logOff();
        if (!byFirstCall) {
            EXPECT_EQ(State(), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
            Settle();
        }
        bool first = true;
        for (const auto& call : calls) {
            SCOPED_TRACE(call.name);
            const long before = Commands();
            EXPECT_EQ(call.run(), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
            // The call that logs off may tell the token of the log-off.
            if (!(byFirstCall && first)) {
                EXPECT_EQ(Commands(), before) << "the token was asked";
            }
            first = false;
        }
        EXPECT_EQ(State(), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
        if (logOff.after) logOff.after();
    }
    // Every object is back under its handle, unchanged.
    ASSERT_EQ(Login(), CKR_OK);
    CK_RV rv;
    EXPECT_EQ(Read(m_data, CKA_VALUE, &rv), kDataValue);
    EXPECT_EQ(Read(m_data, CKA_LABEL, &rv), kLabel);
    EXPECT_EQ(Read(m_key, CKA_LABEL, &rv), kLabel);
    EXPECT_EQ(Read(m_aes, CKA_LABEL, &rv), kLabel);
    EXPECT_EQ(f->C_SignInit(h, &sign, m_key), CKR_OK);
}

// A private session key goes with the log-off for good: a start with its handle answers that
// the key is gone (not that a login would bring it back), and so it does after the next login;
// the token is asked nothing.
TEST_F(LoggedOffHandleTest, APrivateSessionKeyIsGoneAfterTheLogOff) {
    hmtest::RsaTestKey rsa(1024);
    hmtest::AttributeList prvTmpl = hmtest::AttributeList()
                                        .Number(CKA_CLASS, CKO_PRIVATE_KEY)
                                        .Number(CKA_KEY_TYPE, CKK_RSA)
                                        .Flag(CKA_TOKEN, CK_FALSE)
                                        .Flags({CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT});
    for (const CK_ATTRIBUTE& part : rsa.Private()) prvTmpl.Add(part.type, part.pValue, part.ulValueLen);
    hmtest::AttributeList aesTmpl = hmtest::AttributeList()
                                        .Number(CKA_CLASS, CKO_SECRET_KEY)
                                        .Number(CKA_KEY_TYPE, CKK_AES)
                                        .Flag(CKA_TOKEN, CK_FALSE)
                                        .Flags({CKA_PRIVATE, CKA_ENCRYPT})
                                        .Add(CKA_VALUE, "0123456789abcdef", 16);
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    const struct {
        const char* name;
        std::function<void()> logOff;
    } logOffs[] = {
        {"C_Logout", [&] { EXPECT_EQ(f->C_Logout(h), CKR_OK); }},
        {"a wrong PIN in another process", [&] { WrongPinElsewhere(); }},
    };
    for (const auto& logOff : logOffs) {
        SCOPED_TRACE(logOff.name);
        if (State() != CKS_RW_USER_FUNCTIONS) {
            ASSERT_EQ(Login(), CKR_OK);
        }
        CK_OBJECT_HANDLE prv = 0, aes = 0;
        ASSERT_EQ(f->C_CreateObject(h, prvTmpl.data(), prvTmpl.size(), &prv), CKR_OK);
        ASSERT_EQ(f->C_CreateObject(h, aesTmpl.data(), aesTmpl.size(), &aes), CKR_OK);
        const struct {
            const char* name;
            std::function<CK_RV()> start;
        } starts[] = {
            {"C_SignInit", [&] { return f->C_SignInit(h, &sign, prv); }},
            {"C_DecryptInit", [&] { return f->C_DecryptInit(h, &rsaPkcs, prv); }},
            {"C_EncryptInit", [&] { return f->C_EncryptInit(h, &ecb, aes); }},
        };
        logOff.logOff();
        for (const char* when : {"logged off", "logged in again"}) {
            SCOPED_TRACE(when);
            if (std::string(when) != "logged off") {
                ASSERT_EQ(Login(), CKR_OK);
            }
            for (const auto& start : starts) {
                SCOPED_TRACE(start.name);
                const long before = Commands();
                EXPECT_EQ(start.start(), static_cast<CK_RV>(CKR_KEY_HANDLE_INVALID));
                EXPECT_EQ(Commands(), before) << "the token was asked";
            }
        }
    }
}

}  // namespace
}  // namespace p11codes
