// The module through dlopen beside a fresh virtual token, logged in as the user in a read-write
// session, with private token objects made: an RSA key pair generated on the token (signing and
// decrypting), an AES key and a data object. Another process that loads the module makes one
// call when asked (tests/p11/ModulePeer.cpp), and this process's slot events are collected so
// that a test waits until one of them has been handled here.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/AttributeList.h"
#include "tests/common/ModuleTokenTest.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/common/WaitUntil.h"

namespace p11codes {

constexpr CK_ULONG kPinChanged = 6;   // slot event of a PIN change
constexpr CK_ULONG kLoginFailed = 9;  // slot event of a refused login
inline const char kDataValue[] = "for the user only";
inline const char kLabel[] = "kept";

class TokenKeysTest : public hmtest::ModuleTokenTest {
protected:
    void SetUp() override {
        ModuleTokenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_OK);
        ASSERT_EQ(Login(), CKR_OK);
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        hmtest::AttributeList pub = hmtest::AttributeList()
                                        .Flags({CKA_TOKEN, CKA_ENCRYPT, CKA_VERIFY})
                                        .Text(CKA_LABEL, kLabel)
                                        .Number(CKA_MODULUS_BITS, bits)
                                        .Add(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
        hmtest::AttributeList prv = hmtest::AttributeList()
                                        .Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT})
                                        .Text(CKA_LABEL, kLabel);
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(f->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), prv.data(), prv.size(),
                                       &m_pub, &m_key),
                  CKR_OK);
        hmtest::AttributeList aes = hmtest::AttributeList()
                                        .Number(CKA_CLASS, CKO_SECRET_KEY)
                                        .Number(CKA_KEY_TYPE, CKK_AES)
                                        .Flags({CKA_TOKEN, CKA_PRIVATE, CKA_ENCRYPT})
                                        .Text(CKA_LABEL, kLabel)
                                        .Add(CKA_VALUE, "0123456789abcdef", 16);
        ASSERT_EQ(f->C_CreateObject(h, aes.data(), aes.size(), &m_aes), CKR_OK);
        hmtest::AttributeList data = hmtest::AttributeList()
                                         .Number(CKA_CLASS, CKO_DATA)
                                         .Flags({CKA_TOKEN, CKA_PRIVATE})
                                         .Text(CKA_LABEL, kLabel)
                                         .Text(CKA_VALUE, kDataValue);
        ASSERT_EQ(f->C_CreateObject(h, data.data(), data.size(), &m_data), CKR_OK);
        // The extended wait collects this process's slot events from its first call on.
        CK_SLOT_ID slot;
        CK_ULONG code, param;
        x->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &param, nullptr);
    }

    CK_RV Login() { return hmtest::LoginUser(f, h, m_pin); }
    long Commands() { return m_token.Stat("commands"); }
    CK_STATE State() {
        CK_SESSION_INFO info{};
        EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // One call of another process that loads the module: its result line.
    std::string Peer(std::vector<std::string> args) {
        args.insert(args.begin(), {MODULE_PEER, HM_MODULE_PATH});
        hmtest::PipedProcess peer(args);
        const std::string line = peer.ReadLine(60000);
        EXPECT_EQ(peer.Wait(), 0) << "the other process";
        return line;
    }
    // Until this process has handled a slot event of the code (its log-off is done by then).
    void AwaitEvent(CK_ULONG wanted) {
        const bool seen = hmtest::WaitUntil(
            [&] {
                CK_SLOT_ID slot;
                CK_ULONG code = 0, param;
                while (x->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &param, nullptr) == CKR_OK)
                    if (code == wanted) return true;
                return false;
            },
            60000);
        ASSERT_TRUE(seen) << "slot event " << wanted;
    }
    void WrongPinElsewhere() {
        EXPECT_EQ(Peer({"login", "000000"}), "rv 0xa0");  // CKR_PIN_INCORRECT
        AwaitEvent(kLoginFailed);
    }
    // A call that brings this process's objects up to date, so that what another process
    // wrote is read before the calls under test are counted.
    void Settle() {
        ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    }
    std::string Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
        char value[64] = {};
        CK_ATTRIBUTE a = {type, value, sizeof value};
        *rv = f->C_GetAttributeValue(h, object, &a, 1);
        return *rv == CKR_OK ? std::string(value, a.ulValueLen) : std::string();
    }
    hmtest::Bytes ReadBytes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        hmtest::Bytes value(512);
        CK_ATTRIBUTE a = {type, value.data(), CK_ULONG(value.size())};
        EXPECT_EQ(f->C_GetAttributeValue(h, object, &a, 1), CKR_OK);
        value.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
        return value;
    }

    CK_SESSION_HANDLE h = 0;
    std::string m_pin = hmtest::TestUserPin();
    CK_OBJECT_HANDLE m_pub = 0, m_key = 0, m_aes = 0, m_data = 0;
};

}  // namespace p11codes
