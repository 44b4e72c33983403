// Session objects end with the session that made them: at C_CloseSession of that session (the
// other sessions' objects stay), at C_CloseAllSessions and at C_Finalize; a private session key
// made before does not work after a new login. The last C_Finalize leaves no token object either.
#include <gtest/gtest.h>

#include <memory>

#include "BodyFixture.h"
#include "object/CP11Obj_Data.h"

namespace p11test {
namespace {

class SessionObjectsTest : public BodyTest {
protected:
    CK_OBJECT_HANDLE MakeAesKey(CK_SESSION_HANDLE h) {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_AES;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_TOKEN, &no, 1},           {CKA_PRIVATE, &yes, 1},
                               {CKA_ENCRYPT, &yes, 1},        {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(p11body::C_CreateObject(h, tmpl, 6, &key), CKR_OK);
        return key;
    }
    bool Exists(CK_OBJECT_HANDLE key) { return slot()->GetObject(key) != nullptr; }
};

TEST_F(SessionObjectsTest, EndWithTheirSessionAllSessionsAndFinalize) {
    const CK_SESSION_HANDLE first = Open(), second = Open();
    ASSERT_EQ(Login(first, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE ofFirst = MakeAesKey(first), ofSecond = MakeAesKey(second);
    ASSERT_TRUE(Exists(ofFirst) && Exists(ofSecond));
    ASSERT_EQ(p11body::C_CloseSession(first), CKR_OK);
    EXPECT_FALSE(Exists(ofFirst));
    EXPECT_TRUE(Exists(ofSecond));

    const CK_SESSION_HANDLE third = Open();
    const CK_OBJECT_HANDLE ofThird = MakeAesKey(third);
    ASSERT_EQ(p11body::C_CloseAllSessions(kSlot), CKR_OK);
    EXPECT_FALSE(Exists(ofSecond));
    EXPECT_FALSE(Exists(ofThird));

    const CK_SESSION_HANDLE before = Open();
    ASSERT_EQ(Login(before, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE kept = MakeAesKey(before);
    ASSERT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    EXPECT_FALSE(Exists(kept));
    const CK_SESSION_HANDLE after = Open();
    ASSERT_EQ(Login(after, CKU_USER, kUserPin), CKR_OK);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    EXPECT_NE(p11body::C_EncryptInit(after, &ecb, kept), CKR_OK);
}

// A public token object too: the next sync builds the token's objects again from the store.
TEST_F(SessionObjectsTest, LastFinalizeLeavesNoTokenObject) {
    auto obj = std::make_unique<CP11Obj_Data>(kSlot);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, 1};
    ASSERT_EQ(obj->InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(obj->ApplyTemplate(&onToken, 1), CKR_OK);
    ASSERT_EQ(obj->SetObjId(7), CKR_OK);
    ASSERT_EQ(slot()->_AddObjToList(obj.get()), CKR_OK);
    obj.release();
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    EXPECT_NE(slot()->GetObject(7), nullptr) << "a C_Finalize that is not the last";
    ASSERT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(slot()->GetObjList().empty());
}

}  // namespace
}  // namespace p11test
