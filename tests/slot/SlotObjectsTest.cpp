// Objects of a slot: creation per class, handles, the store calls, destruction and the deletion
// of exchange keys by identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SlotFakes.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/SlotEventGuard.h"
#include "tests/common/SlotTestPeer.h"

namespace {

class SlotObjectsTest : public ::testing::Test {
protected:
    SlotFakes fakes;
    CSlot slot{1, "VZ SLOT 1", true, nullptr, fakes.Seams()};
    std::vector<SlotEvent> sent;

    void SetUp() override {
        ASSERT_EQ(slot.Initialize("00000001", 35), CKR_OK);
        SlotEventGuard::SetSink([this](const SlotEvent& e) { sent.push_back(e); });
    }
    void TearDown() override { SlotEventGuard::SetSink(nullptr); }

    CK_RV Create(CK_OBJECT_CLASS cls, bool token, std::vector<CK_ATTRIBUTE> extra, CK_OBJECT_HANDLE* h,
                 const SlotSessionRef* session = nullptr) {
        static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        clsValue = cls;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &clsValue, sizeof(clsValue)}, {CKA_TOKEN, token ? &yes : &no, 1}};
        t.insert(t.end(), extra.begin(), extra.end());
        return slot.CreateObject(t.data(), t.size(), h, session);
    }
    CK_OBJECT_CLASS clsValue = 0;

    // A private SM2 key's template (on the token with Create's flag).
    std::vector<CK_ATTRIBUTE> Sm2PrivateKey() {
        return {{CKA_KEY_TYPE, &sm2, sizeof(sm2)}, {CKA_PRIVATE, &yes, 1},
                {CKA_MODULUS, point, sizeof(point)}, {CKA_PRIVATE_EXPONENT, scalar, sizeof(scalar)}};
    }
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE point[65] = {0x04, 1, 2, 3}, scalar[32] = {7, 7, 7};
};

}  // namespace

TEST_F(SlotObjectsTest, SessionObjectsNumberedFromTheSessionRange) {
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(Create(CKO_DATA, false, {}, &a), CKR_OK);
    ASSERT_EQ(Create(CKO_DATA, false, {}, &b), CKR_OK);
    EXPECT_EQ(a, 0x60000001u);
    EXPECT_EQ(b, 0x60000002u);
    EXPECT_TRUE(fakes.store->created.empty());
}

TEST_F(SlotObjectsTest, CreationPerClass) {
    CK_CERTIFICATE_TYPE x509 = CKC_X_509, wtls = CKC_WTLS;
    CK_KEY_TYPE aes = CKK_AES, ssf33 = CKK_SSF33, unknown = 0x12345;
    CK_BYTE value[16] = {};
    struct Case {
        const char* what;
        CK_OBJECT_CLASS cls;
        std::vector<CK_ATTRIBUTE> extra;
        CK_RV rv;
    } cases[] = {
        {"data", CKO_DATA, {}, CKR_OK},
        {"certificate without type", CKO_CERTIFICATE, {}, CKR_TEMPLATE_INCONSISTENT},
        {"certificate not X.509", CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, &wtls, sizeof(wtls)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"X.509 without a value", CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}}, CKR_TEMPLATE_INCOMPLETE},
        {"secret key without type", CKO_SECRET_KEY, {}, CKR_TEMPLATE_INCONSISTENT},
        {"AES key", CKO_SECRET_KEY, {{CKA_KEY_TYPE, &aes, sizeof(aes)}, {CKA_VALUE, value, 16}}, CKR_OK},
        {"SSF33 without the token's mechanism", CKO_SECRET_KEY, {{CKA_KEY_TYPE, &ssf33, sizeof(ssf33)}}, CKR_DEVICE_ERROR},
        {"unknown key type", CKO_SECRET_KEY, {{CKA_KEY_TYPE, &unknown, sizeof(unknown)}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"hardware feature", CKO_HW_FEATURE, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"domain parameters", CKO_DOMAIN_PARAMETERS, {}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // Secret keys are private unless told otherwise.
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    for (const Case& c : cases) {
        CK_OBJECT_HANDLE h = 0;
        const size_t before = slot.GetObjList().size();
        EXPECT_EQ(Create(c.cls, false, c.extra, &h), c.rv) << c.what;
        EXPECT_EQ(slot.GetObjList().size(), before + (c.rv == CKR_OK ? 1 : 0)) << c.what;
    }
}

// Every object the slot makes is given the slot as its context on the way in: the objects
// reach their token, store and login state only through it.
TEST_F(SlotObjectsTest, ObjectsMadeBySlotKnowIt) {
    CK_KEY_TYPE aes = CKK_AES;
    CK_BYTE value[16] = {};
    CK_OBJECT_HANDLE data = 0, key = 0, generated = 0;
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    ASSERT_EQ(Create(CKO_DATA, false, {}, &data), CKR_OK);
    ASSERT_EQ(Create(CKO_SECRET_KEY, false, {{CKA_KEY_TYPE, &aes, sizeof(aes)}, {CKA_VALUE, value, 16}}, &key),
              CKR_OK);
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sessionKey[] = {{CKA_TOKEN, &no, 1}};
    ASSERT_EQ(slot.GenerateKey(&gen, sessionKey, 1, &generated, nullptr), CKR_OK);
    for (CK_OBJECT_HANDLE h : {data, key, generated}) {
        ASSERT_NE(slot.GetObject(h), nullptr) << h;
        EXPECT_EQ(slot.GetObject(h)->GetSlot(), &slot) << h;
    }
}

// A log-off deletes the private objects, token and session ones alike, once the outermost hold
// of the slot ends (its holder may still be using them), unless the user logged in again within
// that hold; public objects stay. Their handles then ask for a login, as the objects did. The
// last C_Finalize deletes every object and has the store build the token's again at the next
// sync.
TEST_F(SlotObjectsTest, LogoffDeletesPrivateObjectsWhenTheOutermostHoldEnds) {
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    const std::vector<CK_ATTRIBUTE> priv = {{CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE privToken = 0, pubToken = 0, privSession = 0, pubSession = 0;
    ASSERT_EQ(Create(CKO_DATA, true, priv, &privToken), CKR_OK);
    ASSERT_EQ(Create(CKO_DATA, true, {}, &pubToken), CKR_OK);
    ASSERT_EQ(Create(CKO_DATA, false, priv, &privSession), CKR_OK);
    ASSERT_EQ(Create(CKO_DATA, false, {}, &pubSession), CKR_OK);

    ASSERT_EQ(slot.Lock(), CKR_OK);
    ASSERT_EQ(slot.Lock(), CKR_OK);
    slot.Logoff();
    slot.Unlock();
    EXPECT_NE(slot.GetObject(privToken), nullptr) << "deleted under the outer hold";
    slot.Unlock();
    EXPECT_EQ(slot.GetObject(privToken), nullptr);
    EXPECT_EQ(slot.GetObject(privSession), nullptr);
    EXPECT_NE(slot.GetObject(pubToken), nullptr);
    EXPECT_NE(slot.GetObject(pubSession), nullptr);
    SlotSessionRef readOnly{5, false};
    EXPECT_EQ(slot.DestroyObject(privToken, &readOnly), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(slot.DestroyObject(privToken, nullptr), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(slot.DestroyObject(privSession, &readOnly), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(slot.DestroyObject(0x7777, nullptr), CKR_OBJECT_HANDLE_INVALID);

    // Logged off by the idle time-out as the hold began, and in again before it ended.
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    ASSERT_EQ(Create(CKO_DATA, true, priv, &privToken), CKR_OK);
    ASSERT_EQ(slot.Lock(), CKR_OK);
    slot.Logoff();
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    slot.Unlock();
    EXPECT_NE(slot.GetObject(privToken), nullptr);

    slot.DropAllObjects();
    EXPECT_TRUE(slot.GetObjList().empty());
    EXPECT_EQ(fakes.store->objectDrops, 1);
}

TEST_F(SlotObjectsTest, TokenObjectChecks) {
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE h = 0;
    SlotSessionRef readOnly{5, false};
    EXPECT_EQ(Create(CKO_DATA, true, {}, &h, &readOnly), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(Create(CKO_DATA, false, {{CKA_PRIVATE, &yes, 1}}, &h), CKR_USER_NOT_LOGGED_IN);
    CK_BYTE big[64] = {};
    // Three attributes (class, token, value) at 24 bytes each besides their values.
    fakes.store->info.ulFreePublicMemory = 3 * 24 + sizeof(CK_OBJECT_CLASS) + 1 + sizeof(big);
    EXPECT_EQ(Create(CKO_DATA, true, {{CKA_VALUE, big, sizeof(big)}}, &h), CKR_OK);
    EXPECT_EQ(fakes.store->created.size(), 1u);
    fakes.store->info.ulFreePublicMemory -= 1;
    EXPECT_EQ(Create(CKO_DATA, true, {{CKA_VALUE, big, sizeof(big)}}, &h), CKR_DEVICE_MEMORY);
    CK_OBJECT_CLASS noClass[1] = {};
    (void)noClass;
    CK_ATTRIBUTE onlyToken[] = {{CKA_TOKEN, &yes, 1}};
    EXPECT_EQ(slot.CreateObject(onlyToken, 1, &h, nullptr), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(SlotObjectsTest, ReservedIndexLabelsGoToTheLabelledWriter) {
    const struct {
        std::string label;
        bool labelled;
    } cases[] = {
        {std::string("3AEBAB25\0", 9), true},
        {std::string("3AEBAB26\0", 9), true},
        {std::string("3AEBAB26\0tail", 13), true},
        {"3AEBAB25", false},  // no NUL
        {std::string("3AEBAB27\0", 9), false},
    };
    for (const auto& c : cases) {
        CK_OBJECT_HANDLE h = 0;
        fakes.store->labelled.clear();
        ASSERT_EQ(Create(CKO_DATA, true, {{CKA_LABEL, (void*)c.label.data(), (CK_ULONG)c.label.size()}}, &h),
                  CKR_OK);
        EXPECT_EQ(fakes.store->labelled.size(), c.labelled ? 1u : 0u) << c.label;
    }
}

TEST_F(SlotObjectsTest, DestroyChecksAndEvents) {
    CK_OBJECT_HANDLE session = 0, token = 0;
    ASSERT_EQ(Create(CKO_DATA, false, {}, &session), CKR_OK);
    ASSERT_EQ(Create(CKO_DATA, true, {}, &token), CKR_OK);
    SlotSessionRef readOnly{5, false};
    EXPECT_EQ(slot.DestroyObject(token, &readOnly), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(slot.DestroyObject(0x1234, nullptr), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(slot.DestroyObject(session, &readOnly), CKR_OK);
    EXPECT_TRUE(sent.empty());  // a session object goes quietly
    fakes.store->deleteResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(slot.DestroyObject(token, nullptr), CKR_DEVICE_ERROR);
    EXPECT_NE(slot.GetObject(token), nullptr);
    fakes.store->deleteResult = CKR_OK;
    EXPECT_EQ(slot.DestroyObject(token, nullptr), CKR_OK);
    EXPECT_EQ(slot.GetObject(token), nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].eventCode, VZ_EVENT_OBJ_DELETE);
    EXPECT_EQ(sent[0].param, token);
}

TEST_F(SlotObjectsTest, DelExchangeKeyMatchesWholeIdentifierAndKeepsWhatItIsTold) {
    CK_KEY_TYPE aes = CKK_AES;
    CK_BYTE value[16] = {};
    CK_BBOOL no = CK_FALSE;
    auto make = [&](const std::string& id) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(Create(CKO_SECRET_KEY, true,
                         {{CKA_KEY_TYPE, &aes, sizeof(aes)}, {CKA_VALUE, value, 16}, {CKA_PRIVATE, &no, 1},
                          {CKA_ID, const_cast<char*>(id.data()), id.size()}},
                         &h),
                  CKR_OK);
        return h;
    };
    const CK_OBJECT_HANDLE ref = make("key-1");
    const CK_OBJECT_HANDLE same = make("key-1");
    const CK_OBJECT_HANDLE prefix = make("key-");
    const CK_OBJECT_HANDLE longer = make("key-12");
    const CK_OBJECT_HANDLE unwrapping = make("key-1");
    ASSERT_EQ(slot.DelExchangeKey(ref, {unwrapping}), CKR_OK);
    EXPECT_EQ(slot.GetObject(ref), nullptr);
    EXPECT_EQ(slot.GetObject(same), nullptr);
    EXPECT_NE(slot.GetObject(prefix), nullptr);
    EXPECT_NE(slot.GetObject(longer), nullptr);
    EXPECT_NE(slot.GetObject(unwrapping), nullptr);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(SlotObjectsTest, SecretKeyGeneration) {
    CK_BBOOL no = CK_FALSE;
    CK_ULONG sixteen = 16;
    CK_MECHANISM des3{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_MECHANISM rc4{CKM_RC4_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE plain[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    CK_ATTRIBUTE sized[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}, {CKA_VALUE_LEN, &sixteen, sizeof(sixteen)}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(slot.GenerateKey(&des3, plain, 2, &h, nullptr), CKR_OK);
    EXPECT_EQ(slot.GetObject(h)->GetAttr(CKA_VALUE)->Length(), 24u);
    ASSERT_EQ(slot.GenerateKey(&rc4, sized, 3, &h, nullptr), CKR_OK);
    EXPECT_EQ(slot.GetObject(h)->GetAttr(CKA_VALUE)->Length(), 16u);
    // A length the key type's cipher does not take (DES3 keys with 24 bytes) makes no key.
    const size_t listed = slot.GetObjList().size();
    EXPECT_EQ(slot.GenerateKey(&des3, sized, 3, &h, nullptr), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(slot.GetObjList().size(), listed);
    CK_MECHANISM scb2{0x80000029, nullptr, 0};
    EXPECT_EQ(slot.GenerateKey(&scb2, plain, 2, &h, nullptr), CKR_MECHANISM_INVALID);
    CK_MECHANISM bad{CKM_SHA_1, nullptr, 0};
    EXPECT_EQ(slot.GenerateKey(&bad, plain, 2, &h, nullptr), CKR_MECHANISM_INVALID);
}

// A pair wholly in the session goes its own kind's way: RSA is made in software (both halves
// listed, with the modulus), SM2 is refused (only the token makes SM2 keys); the token is not
// asked and nothing is stored either way.
TEST_F(SlotObjectsTest, SessionKeyPairFollowsItsMechanism) {
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = 1024;
    CK_BYTE f4[] = {1, 0, 1};
    const CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const CK_MECHANISM sm2Gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, f4, sizeof f4}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &no, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    ASSERT_EQ(slot.GenerateKeyPair(&rsaGen, pub, 3, prv, 1, &hPub, &hPrv, nullptr), CKR_OK);
    ASSERT_NE(slot.GetObject(hPub), nullptr);
    ASSERT_NE(slot.GetObject(hPrv), nullptr);
    EXPECT_EQ(slot.GetObject(hPub)->GetAttr(CKA_MODULUS)->Length(), 128u);
    EXPECT_EQ(slot.GetObject(hPrv)->GetAttr(CKA_MODULUS)->Length(), 128u);
    EXPECT_EQ(slot.GenerateKeyPair(&sm2Gen, pub, 3, prv, 1, &hPub, &hPrv, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fakes.token->keyPairsAsked, 0);
    EXPECT_TRUE(fakes.store->created.empty());
}

// Keys that go to the token need a read-write session; keys of the session are made in a
// read-only one too. A refused key leaves no object in the slot and nothing in the store.
TEST_F(SlotObjectsTest, TokenKeysNeedAReadWriteSession) {
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    fakes.token->keyPairResult = CKR_OK;
    for (CK_BYTE index = 0; index <= 8; ++index)
        fakes.token->rsaPublic[index] = {std::vector<CK_BYTE>(128, 0xC5), {1, 0, 1}};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = 1024;
    CK_BYTE f4[] = {1, 0, 1};
    const CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0};
    struct Case {
        const char* what;
        bool pair, onToken, readWrite;
        CK_RV rv;
    } cases[] = {
        {"token key pair, read-only session", true, true, false, CKR_SESSION_READ_ONLY},
        {"token key pair, read-write session", true, true, true, CKR_OK},
        {"session key pair, read-only session", true, false, false, CKR_OK},
        {"token secret key, read-only session", false, true, false, CKR_SESSION_READ_ONLY},
        {"token secret key, read-write session", false, true, true, CKR_OK},
        {"session secret key, read-only session", false, false, false, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_BBOOL* token = c.onToken ? &yes : &no;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, token, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, f4, sizeof f4}, {CKA_LABEL, (void*)"pair", 4}};
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, token, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, (void*)"pair", 4}};
        CK_ATTRIBUTE secret[] = {{CKA_TOKEN, token, 1}, {CKA_LABEL, (void*)"des3", 4}};
        const size_t listed = slot.GetObjList().size();
        const size_t stored = fakes.store->created.size();
        const SlotSessionRef session{0x42, c.readWrite};
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0, hKey = 0;
        const CK_RV rv = c.pair ? slot.GenerateKeyPair(&rsaGen, pub, 4, prv, 3, &hPub, &hPrv, &session)
                                : slot.GenerateKey(&des3Gen, secret, 2, &hKey, &session);
        EXPECT_EQ(rv, c.rv);
        const size_t made = rv != CKR_OK ? 0 : c.pair ? 2 : 1;
        EXPECT_EQ(slot.GetObjList().size(), listed + made);
        EXPECT_EQ(fakes.store->created.size(), stored + (c.onToken ? made : 0));
    }
}

// An on-token key pair without a label (and without a container name) cannot be named: the
// slot answers CKR_TEMPLATE_INCOMPLETE without asking the token; with a label it asks.
TEST_F(SlotObjectsTest, KeyPairWithoutLabelIsRefusedBeforeTheToken) {
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    const CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const CK_MECHANISM sm2{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_LABEL, (void*)"pair", 4}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, (void*)"pair", 4}};
    struct Case {
        const CK_MECHANISM* mechanism;
        CK_ULONG pubCount, prvCount;
        int asked;
    } cases[] = {
        {&rsa, 2, 2, 0}, {&rsa, 3, 2, 0}, {&rsa, 2, 3, 0}, {&sm2, 2, 2, 0}, {&sm2, 3, 2, 0},
        {&sm2, 3, 3, 1},
    };
    for (const Case& c : cases) {
        fakes.token->keyPairsAsked = 0;
        CK_OBJECT_HANDLE hPub = 7, hPrv = 7;
        const CK_RV rv =
            slot.GenerateKeyPair(c.mechanism, pub, c.pubCount, prv, c.prvCount, &hPub, &hPrv, nullptr);
        EXPECT_EQ(fakes.token->keyPairsAsked, c.asked) << c.mechanism->mechanism << " " << c.pubCount << c.prvCount;
        if (c.asked == 0) EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);
        else EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    }
    EXPECT_TRUE(fakes.store->created.empty());
}

// An SM2 private key written into a token key slot and then refused (the store fails) leaves no
// scalar behind: the slot's private key is overwritten while the slot still holds the key's
// point. A slot whose point is not the key's (the token refused the write, or another shared
// state's key is there now) and a key the slot keeps are never touched.
TEST_F(SlotObjectsTest, RefusedSm2KeyLeavesNoScalarInItsTokenSlot) {
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    const std::vector<CK_ATTRIBUTE> key = Sm2PrivateKey();
    struct Case {
        const char* what;
        CK_RV storeResult, writeResult;
        int writes;  // private and public write, then the overwrite
    } cases[] = {{"store refuses", CKR_DEVICE_MEMORY, CKR_OK, 3},
                 {"token refuses", CKR_OK, CKR_DEVICE_ERROR, 1},
                 {"kept", CKR_OK, CKR_OK, 2}};
    fakes.token->checkKeySlots = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes.token->sm2Public.clear();
        fakes.store->createResult = c.storeResult;
        fakes.token->sm2WriteResult = c.writeResult;
        fakes.token->sm2Writes = 0;
        fakes.token->lastWrittenIndex.clear();
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = Create(CKO_PRIVATE_KEY, true, key, &h);
        EXPECT_EQ(rv == CKR_OK, c.storeResult == CKR_OK && c.writeResult == CKR_OK);
        EXPECT_EQ(fakes.token->sm2Writes, c.writes);
        ASSERT_FALSE(fakes.token->lastWrittenIndex.empty());
        for (CK_BYTE index : fakes.token->lastWrittenIndex) {
            EXPECT_EQ(index, fakes.token->lastWrittenIndex[0]);
        }
    }
}

// The scalar of a refused key is overwritten only when no key the slot keeps (listed anywhere in
// its objects) uses that token key slot, and no key block the token lists is known to name it.
TEST_F(SlotObjectsTest, KeySlotOfAKeptKeyIsNeverWiped) {
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);
    const std::vector<CK_ATTRIBUTE> key = Sm2PrivateKey();
    CK_OBJECT_HANDLE kept = 0, data = 0;
    ASSERT_EQ(Create(CKO_PRIVATE_KEY, true, key, &kept), CKR_OK);
    ASSERT_EQ(Create(CKO_DATA, false, {}, &data), CKR_OK);  // listed after the key
    const CK_BYTE used = CSlot::Sm2PrivateKeySlot(slot.GetObject(kept));
    ASSERT_NE(used, 0xFF);
    EXPECT_EQ(CSlot::Sm2PrivateKeySlot(slot.GetObject(data)), 0xFF);

    fakes.token->sm2Writes = 0;
    fakes.token->lastWrittenIndex.clear();
    fakes.token->checkKeySlots = true;
    slot.WipeUnusedSm2KeySlot(used, point, sizeof(point));
    slot.WipeUnusedSm2KeySlot(0xFF, point, sizeof(point));
    EXPECT_EQ(fakes.token->sm2Writes, 0);
    const CK_BYTE unused = used + 1;
    // A slot holding another point is another key's (another shared state may have put it there).
    CK_BYTE other[65] = {0x04, 9, 9, 9};
    fakes.token->sm2Public[unused].assign(other, other + sizeof(other));
    slot.WipeUnusedSm2KeySlot(unused, point, sizeof(point));
    EXPECT_EQ(fakes.token->sm2Writes, 0);
    fakes.token->sm2Public[unused].assign(point, point + sizeof(point));
    // A block on the token names the slot (a failed write left it listed), or nobody can tell.
    fakes.store->slotNamed = true;
    slot.WipeUnusedSm2KeySlot(unused, point, sizeof(point));
    fakes.store->slotNamed = false;
    fakes.store->slotNamedResult = CKR_DEVICE_ERROR;
    slot.WipeUnusedSm2KeySlot(unused, point, sizeof(point));
    EXPECT_EQ(fakes.token->sm2Writes, 0);
    fakes.store->slotNamedResult = CKR_OK;
    slot.WipeUnusedSm2KeySlot(unused, point, sizeof(point));
    EXPECT_EQ(fakes.token->sm2Writes, 1);
    EXPECT_EQ(fakes.token->lastWrittenIndex, std::vector<CK_BYTE>{unused});
}
