// Who may call what: nothing works before C_Initialize (or after the last C_Finalize), key
// pairs need a logged-in user, and generating, wrapping and unwrapping keys need a read-write
// session.
#include <gtest/gtest.h>

#include <functional>

#include "BodyFixture.h"

namespace p11test {
namespace {

using Call = std::function<CK_RV(CK_SESSION_HANDLE)>;

// One row of the call tables: a label attached to failure messages and a body call that takes the
// session handle; bodies that need no session ignore it.
struct NamedCall {
    const char* name;
    Call call;
    // After the last C_Finalize. Some session bodies do not test the initialisation state;
    // their session is gone with C_Finalize, so they refuse the handle.
    CK_RV afterFinalize = CKR_CRYPTOKI_NOT_INITIALIZED;
};

// Not const because a CK_ATTRIBUTE's pValue is a non-const pointer; the attribute lengths of 1
// match the one-byte CK_BBOOL.
CK_BBOOL kYes = CK_TRUE;
CK_ULONG kBits = 1024;
// These mechanisms take no parameter, so the parameter pointer is null and its length is 0.
CK_MECHANISM kPairGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
CK_MECHANISM kRsa = {CKM_RSA_PKCS, nullptr, 0};
CK_MECHANISM kSha1 = {CKM_SHA_1, nullptr, 0};

// Asks for a 1024-bit RSA pair with CKA_TOKEN true on both halves and returns only the code; the
// two new handles are thrown away.
CK_RV GeneratePair(CK_SESSION_HANDLE h) {
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &kYes, 1}, {CKA_MODULUS_BITS, &kBits, sizeof kBits}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &kYes, 1}, {CKA_SIGN, &kYes, 1}};
    CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
    return p11body::C_GenerateKeyPair(h, &kPairGen, pub, 2, prv, 2, &pubKey, &prvKey);
}

// Asks for a 16-byte AES secret key with CKA_TOKEN true, so the call creates a token object like
// the other read-write-only calls.
CK_RV GenerateTokenKey(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ULONG length = 16;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &kYes, 1},
                           {CKA_VALUE_LEN, &length, sizeof length}};
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    return p11body::C_GenerateKey(h, &gen, tmpl, 3, &key);
}

CK_RV Wrap(CK_SESSION_HANDLE h) {
    CK_BYTE out[256];
    CK_ULONG length = sizeof out;
    // Wrapping key handle 1 and key handle 2 are fixed numbers, not objects made here; the length
    // starts at the buffer size and the buffer is not null, so the call is a real wrap and not a
    // length query.
    return p11body::C_WrapKey(h, &kRsa, 1, 2, out, &length);
}

CK_RV Unwrap(CK_SESSION_HANDLE h) {
    // Only the first byte is 1 and the other 127 are zero; the template gives the new key nothing
    // but its class.
    CK_BYTE wrapped[128] = {1};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE key = 0;
    return p11body::C_UnwrapKey(h, &kRsa, 1, wrapped, sizeof wrapped, tmpl, 1, &key);
}

// One call of each kind of body, with arguments good enough to pass their own checks.
const NamedCall kEveryKind[] = {
    {"C_GetSlotList", [](CK_SESSION_HANDLE) {
         CK_ULONG count = 0;
         // A null list with a count pointer asks only for the number of slots.
         return p11body::C_GetSlotList(CK_FALSE, nullptr, &count);
     }},
    {"C_GetSlotInfo", [](CK_SESSION_HANDLE) {
         CK_SLOT_INFO info;
         return p11body::C_GetSlotInfo(kSlot, &info);
     }},
    {"C_GetTokenInfo", [](CK_SESSION_HANDLE) {
         CK_TOKEN_INFO info;
         return p11body::C_GetTokenInfo(kSlot, &info);
     }},
    {"C_GetMechanismList", [](CK_SESSION_HANDLE) {
         CK_ULONG count = 0;
         return p11body::C_GetMechanismList(kSlot, nullptr, &count);
     }},
    {"C_OpenSession", [](CK_SESSION_HANDLE) {
         CK_SESSION_HANDLE h = 0;
         // A read-only serial session, with no notify callback and no application pointer.
         return p11body::C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
     }},
    {"C_CloseAllSessions", [](CK_SESSION_HANDLE) { return p11body::C_CloseAllSessions(kSlot); }},
    {"C_GetSessionInfo", [](CK_SESSION_HANDLE h) {
         CK_SESSION_INFO info;
         return p11body::C_GetSessionInfo(h, &info);
     }, CKR_SESSION_HANDLE_INVALID},
    {"C_Login", [](CK_SESSION_HANDLE h) {
         CK_UTF8CHAR pin[] = "Zq7pW4x";
         // The seven characters are passed by length, so the array's terminating NUL is not part
         // of the PIN.
         return p11body::C_Login(h, CKU_USER, pin, 7);
     }, CKR_SESSION_HANDLE_INVALID},
    {"C_Logout", [](CK_SESSION_HANDLE h) { return p11body::C_Logout(h); },
     CKR_SESSION_HANDLE_INVALID},
    {"C_FindObjectsInit", [](CK_SESSION_HANDLE h) { return p11body::C_FindObjectsInit(h, nullptr, 0); }},
    {"C_DigestInit", [](CK_SESSION_HANDLE h) { return p11body::C_DigestInit(h, &kSha1); },
     CKR_SESSION_HANDLE_INVALID},
    {"C_SignInit", [](CK_SESSION_HANDLE h) { return p11body::C_SignInit(h, &kRsa, 1); },
     CKR_SESSION_HANDLE_INVALID},
    {"C_GenerateRandom", [](CK_SESSION_HANDLE h) {
         CK_BYTE out[8];
         return p11body::C_GenerateRandom(h, out, sizeof out);
     }},
    {"C_GenerateKeyPair", GeneratePair},
    {"C_WrapKey", Wrap},
    {"C_UnwrapKey", Unwrap},
    {"C_CloseSession", [](CK_SESSION_HANDLE h) { return p11body::C_CloseSession(h); }},
};

using AccessRulesTest = BodyTest;

TEST_F(AccessRulesTest, NothingWorksAfterTheLastFinalize) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    // SetUp made the only C_Initialize, so this C_Finalize takes the count to zero and ends the
    // library; the session h opened above goes with it.
    ASSERT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    // h is still passed although its session is gone; each row's name is attached to any
    // expectation that fails.
    for (const NamedCall& c : kEveryKind) EXPECT_EQ(c.call(h), c.afterFinalize) << c.name;
    // Every C_Initialize counts: one more reference keeps the library up after one C_Finalize.
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    // This call is refused with CKR_CRYPTOKI_ALREADY_INITIALIZED, yet it counts: the count is 1
    // after the call above, 2 here and 1 after the C_Finalize below, so the slot info is still
    // answered.
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    CK_SLOT_INFO info;
    EXPECT_EQ(p11body::C_GetSlotInfo(kSlot, &info), CKR_OK);
}

TEST_F(AccessRulesTest, KeyPairsNeedAUserAndKeyChangesNeedAReadWriteSession) {
    const CK_SESSION_HANDLE rw = Open();
    // The session is read-write but nobody is logged in, so the token key pair is refused for the
    // missing user and not for the session.
    EXPECT_EQ(GeneratePair(rw), CKR_USER_NOT_LOGGED_IN);

    // This session is read-only; the login on it succeeds, so the refusals below can only come
    // from the session being read-only.
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(Login(ro, CKU_USER, kUserPin), CKR_OK);
    const NamedCall readWriteOnly[] = {
        {"C_GenerateKeyPair", GeneratePair, CKR_OK},
        {"C_GenerateKey of a token key", GenerateTokenKey, CKR_OK},
        {"C_WrapKey", Wrap, CKR_OK},
        {"C_UnwrapKey", Unwrap, CKR_OK}};
    // Each call is expected to answer CKR_SESSION_READ_ONLY even though the user is logged in.
    for (const NamedCall& c : readWriteOnly) EXPECT_EQ(c.call(ro), CKR_SESSION_READ_ONLY) << c.name;
}

// After a logout a private object's attributes are refused as "not logged in", not as an
// unknown handle; a public object stays readable and changeable.
TEST_F(AccessRulesTest, PrivateObjectAttributesNeedTheUserAfterLogout) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE value[] = {'d', 'a', 't', 'a'};
    // By the index chosen in the create call, objects[0] receives the private object and
    // objects[1] the public one.
    CK_OBJECT_HANDLE objects[2] = {0, 0};
    for (CK_BBOOL isPrivate : {CK_TRUE, CK_FALSE}) {
        // Both are session data objects (CKA_TOKEN false) that differ only in CKA_PRIVATE, so they
        // still exist after the logout, as long as the session does.
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                               {CKA_TOKEN, &no, 1},
                               {CKA_PRIVATE, &isPrivate, 1},
                               {CKA_VALUE, value, sizeof value}};
        ASSERT_EQ(p11body::C_CreateObject(h, tmpl, 4, &objects[isPrivate ? 0 : 1]), CKR_OK);
    }
    ASSERT_EQ(p11body::C_Logout(h), CKR_OK);
    CK_BYTE label[] = {'x'};
    for (int i = 0; i < 2; ++i) {
        // Index 0 is the private object and must be refused for the missing user; index 1 is
        // public and must be read and relabelled.
        const CK_RV expected = i == 0 ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
        // The buffer is sized to the four value bytes, so a successful read fits.
        CK_BYTE read[sizeof value] = {};
        CK_ATTRIBUTE get = {CKA_VALUE, read, sizeof read};
        EXPECT_EQ(p11body::C_GetAttributeValue(h, objects[i], &get, 1), expected) << i;
        CK_ATTRIBUTE set = {CKA_LABEL, label, sizeof label};
        EXPECT_EQ(p11body::C_SetAttributeValue(h, objects[i], &set, 1), expected) << i;
    }
}

}  // namespace
}  // namespace p11test
