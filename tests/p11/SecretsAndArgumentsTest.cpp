// No PIN and no key bytes reach the log; null arguments are refused before anything is read.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "BodyFixture.h"
#include "p11/TemplateDump.h"
#include "runtime/MessageLogger.h"
#include "token/PinInfoRecord.h"
#include "token/TokenExtInfo.h"

namespace p11test {
namespace {

// Reads the whole log file at the path the logger singleton reports into one string; a file that
// cannot be opened gives an empty string.
std::string ReadLog() {
    std::ifstream in(MessageLogger::Instance().GetLogFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a byte run would look in a hex dump or in the clear.
bool Shows(const std::string& log, CK_BYTE byte) {
    // Sixteen bytes hold the nine that "XX XX XX" plus its terminator need.
    char hex[16];
    // For 0xA5 this writes "A5 A5 A5", the upper-case hex-dump form of three equal bytes in a row.
    snprintf(hex, sizeof hex, "%02X %02X %02X", byte, byte, byte);
    std::string upper = hex;
    snprintf(hex, sizeof hex, "%02x %02x %02x", byte, byte, byte);
    // Matches upper-case hex, lower-case hex, or three raw copies of the byte. Each key buffer
    // below is filled with one byte value, so any dump showing three of its bytes is caught.
    return log.find(upper) != std::string::npos || log.find(hex) != std::string::npos ||
           log.find(std::string(3, static_cast<char>(byte))) != std::string::npos;
}

class SecretsTest : public BodyTest {};

// The test logs in with the user PIN, then passes one AES template and one RSA private-key
// template to C_CreateObject. It then looks through the log for the PIN and for each key's fill
// byte.
TEST_F(SecretsTest, NoPinOrKeyBytesInTheLogAfterKeysAndLogin) {
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);

    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY, privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE aes = CKK_AES, rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    std::vector<CK_BYTE> aesValue(16, 0xA5), d(128, 0xB6), p(64, 0xC7), q(64, 0xD8),
        dp(64, 0xE9), dq(64, 0x9A), qinv(64, 0x8B), n(128, 0x11), e{1, 0, 1};
    CK_BYTE label[] = {0x4C, 0x42, 0x4C};
    CK_ATTRIBUTE aesKey[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                             {CKA_KEY_TYPE, &aes, sizeof(aes)},
                             {CKA_TOKEN, &no, 1},
                             {CKA_LABEL, label, sizeof(label)},
                             {CKA_VALUE, aesValue.data(), aesValue.size()}};
    CK_ATTRIBUTE rsaKey[] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                             {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                             {CKA_TOKEN, &no, 1},
                             {CKA_MODULUS, n.data(), n.size()},
                             {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                             {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                             {CKA_PRIME_1, p.data(), p.size()},
                             {CKA_PRIME_2, q.data(), q.size()},
                             {CKA_EXPONENT_1, dp.data(), dp.size()},
                             {CKA_EXPONENT_2, dq.data(), dq.size()},
                             {CKA_COEFFICIENT, qinv.data(), qinv.size()}};
    // Both creations share this handle, and their results are not checked: only what the template
    // dumps wrote to the log matters here.
    CK_OBJECT_HANDLE obj = 0;
    // Whatever the slot makes of these keys, the dumps come first.
    p11body::C_CreateObject(h, aesKey, 5, &obj);
    p11body::C_CreateObject(h, rsaKey, 11, &obj);

    const std::string log = ReadLog();
    ASSERT_NE(log.find("C_CreateObject(), the template is:"), std::string::npos);
    // 0x11 fills the public modulus. Finding it proves the templates were dumped at all, so the
    // absence checks below cannot pass on an empty log.
    ASSERT_TRUE(Shows(log, 0x11)) << "public values are dumped, so the check can see dumps";
    EXPECT_EQ(log.find(kUserPin), std::string::npos) << "PIN in the log";
    // One fill byte for each secret buffer: the AES value, d, p, q, dp, dq and qinv. The exponent
    // and label bytes are public and are not checked.
    for (CK_BYTE secret : {0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0x9A, 0x8B}) {
        EXPECT_FALSE(Shows(log, secret)) << "key byte " << int(secret) << " in the log";
    }
}

TEST(TemplateDumpTest, SecretTypesLogOnlyTheirLength) {
    // A vendor-defined type counts as secret here just as the standard key-material types do.
    for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT,
                                   CKA_VENDOR_DEFINED + 77}) {
        EXPECT_TRUE(IsSecretAttribute(type)) << type;
    }
    // Labels, IDs and the public RSA values are not secret, so their values may be logged.
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID, CKA_MODULUS, CKA_PUBLIC_EXPONENT}) {
        EXPECT_FALSE(IsSecretAttribute(type)) << type;
    }
}

class ArgumentsTest : public BodyTest {};

TEST_F(ArgumentsTest, NullOutputsAndTemplatesAreRefused) {
    CK_SESSION_HANDLE h = Open();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM unwrap = {CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE obj = 0, obj2 = 0;
    CK_SESSION_HANDLE opened = 0;
    CK_ULONG word = 0;
    CK_BYTE data[4] = {};
    // Each case pairs a name, printed when it fails, with a lambda that captures the locals above
    // by reference. Every lambda leaves exactly one pointer null or one required flag unset.
    const std::pair<const char*, std::function<CK_RV()>> calls[] = {
        {"CreateObject null template", [&] { return p11body::C_CreateObject(h, nullptr, 2, &obj); }},
        {"CreateObject null handle", [&] { return p11body::C_CreateObject(h, tmpl, 1, nullptr); }},
        {"GenerateKey null handle",
         [&] { return p11body::C_GenerateKey(h, &aesGen, tmpl, 1, nullptr); }},
        {"GenerateKey null template",
         [&] { return p11body::C_GenerateKey(h, &aesGen, nullptr, 1, &obj); }},
        {"GenerateKeyPair null handle",
         [&] { return p11body::C_GenerateKeyPair(h, &rsaGen, tmpl, 1, tmpl, 1, nullptr, &obj2); }},
        {"GenerateKeyPair null template",
         [&] { return p11body::C_GenerateKeyPair(h, &rsaGen, nullptr, 3, tmpl, 1, &obj, &obj2); }},
        {"UnwrapKey null handle",
         [&] { return p11body::C_UnwrapKey(h, &unwrap, 1, data, 4, tmpl, 1, nullptr); }},
        {"OpenSession null handle",
         [&] { return p11body::C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
        {"OpenSession without CKF_SERIAL_SESSION",
         [&] { return p11body::C_OpenSession(kSlot, CKF_RW_SESSION, nullptr, nullptr, &opened); }},
        {"GetInfo", [&] { return p11body::C_GetInfo(nullptr); }},
        {"GetSlotInfo", [&] { return p11body::C_GetSlotInfo(kSlot, nullptr); }},
        {"GetTokenInfo", [&] { return p11body::C_GetTokenInfo(kSlot, nullptr); }},
        {"GetSessionInfo", [&] { return p11body::C_GetSessionInfo(h, nullptr); }},
        {"FindObjectsInit", [&] { return p11body::C_FindObjectsInit(h, nullptr, 1); }},
        {"GetAttributeValue", [&] { return p11body::C_GetAttributeValue(h, 1, nullptr, 1); }},
        {"SetAttributeValue", [&] { return p11body::C_SetAttributeValue(h, 1, nullptr, 1); }},
        {"E_GetPinInfo", [&] { return p11body::E_GetPinInfo(kSlot, nullptr); }},
        {"E_GetTokenDeviceInfo", [&] { return p11body::E_GetTokenDeviceInfo(kSlot, nullptr); }},
        {"E_GetTokenInfoWord", [&] { return p11body::E_GetTokenInfoWord(kSlot, nullptr); }},
        {"E_IsTokenTimeout length",
         [&] { return p11body::E_IsTokenTimeout(kSlot, 1, &word, nullptr); }},
        {"E_GetPinRetryCount", [&] { return p11body::E_GetPinRetryCount(h, CKU_USER, nullptr); }},
        {"E_TokenCommand", [&] { return p11body::E_TokenCommand(kSlot, nullptr, 4); }},
        {"E_SetTokenLabel", [&] { return p11body::E_SetTokenLabel(kSlot, nullptr, 0, 0, nullptr); }},
        {"E_WaitForSlotEventEx", [&] {
             return p11body::E_WaitForSlotEventEx(CKF_DONT_BLOCK, nullptr, &word, &word, nullptr);
         }},
    };
    // Every case must return CKR_ARGUMENTS_BAD, whichever function it calls.
    for (const auto& call : calls) EXPECT_EQ(call.second(), CKR_ARGUMENTS_BAD) << call.first;
}

TEST_F(ArgumentsTest, TimeoutQueryHandsOutItsLength) {
    CK_ULONG length = 4, value = 7;
    // The length 4 is below the 8 bytes the value needs. The call refuses with
    // CKR_BUFFER_TOO_SMALL and still writes 8 back.
    EXPECT_EQ(p11body::E_IsTokenTimeout(kSlot, 1, &value, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 8u);
    length = 0;
    // A null value buffer with a length pointer is a length query: it succeeds and reports the
    // same 8.
    EXPECT_EQ(p11body::E_IsTokenTimeout(kSlot, 1, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 8u);
    // With a second argument of 0, the same null-value query is refused instead of answered.
    EXPECT_EQ(p11body::E_IsTokenTimeout(kSlot, 0, nullptr, &length), CKR_ARGUMENTS_BAD);
    // Slot 99 has no token, so locking it is refused with CKR_TOKEN_NOT_PRESENT.
    EXPECT_EQ(p11body::E_LockSlot(99), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
}  // namespace p11test
