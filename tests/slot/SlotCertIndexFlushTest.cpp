// Destroying a certificate through a slot on the token store: its entries in the two index
// objects reach the token in the same operation, and a failed deletion keeps them. On the same
// slot and store: container names that differ only in case name one container.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "tests/common/SlotTestPeer.h"
#include "tests/common/StoreFixture.h"

namespace {

constexpr size_t kCertLength = 100;

void PutU16(std::vector<CK_BYTE>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); }

class SlotCertIndexFlushTest : public ::testing::Test {
protected:
    CShareMemory base;
    FileToken token{4096, 1024};
    CSlot slot{1, "VZ SLOT 1", true};
    std::unique_ptr<CBuddyStore> store;
    bool locked = false;

    void SetUp() override {
        MakeBaseArea(base);
        ASSERT_EQ(slot.Initialize("", 35), CKR_OK);  // the slot mutex
        SlotTestPeer::Lend(slot, &token, nullptr);
        store = std::make_unique<CBuddyStore>(&token, &slot, true);
        SlotTestPeer::LendStore(slot, store.get());
        ASSERT_EQ(slot.Lock(), CKR_OK);
        locked = true;
        ASSERT_EQ(store->SyncObjects(), CKR_OK);
    }
    void TearDown() override {
        if (locked) slot.Unlock();
    }

    CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> t) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(slot.CreateObject(t.data(), t.size(), &h, nullptr), CKR_OK);
        return h;
    }
    CK_OBJECT_HANDLE CreateCert() {
        static CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        static CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        static CK_BBOOL yes = CK_TRUE;
        static std::vector<CK_BYTE> value(kCertLength, 0x30);
        static char box[] = "box";
        return Create({{CKA_CLASS, &cls, sizeof(cls)},
                       {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                       {CKA_TOKEN, &yes, 1},
                       {CKA_CONTAINER_NAME, box, sizeof(box)},
                       {CKA_VALUE, value.data(), (CK_ULONG)value.size()}});
    }
    CK_OBJECT_HANDLE CreateIndex(const char* label, std::vector<CK_BYTE> value) {
        static CK_OBJECT_CLASS cls = CKO_DATA;
        static CK_BBOOL yes = CK_TRUE;
        return Create({{CKA_CLASS, &cls, sizeof(cls)},
                       {CKA_TOKEN, &yes, 1},
                       {CKA_LABEL, (void*)label, 9},
                       {CKA_VALUE, value.data(), (CK_ULONG)value.size()}});
    }
    // Where the certificate's value lies on the token, as the index entries name it.
    void CertPosition(CK_OBJECT_HANDLE h, uint16_t* pos, uint16_t* len) {
        CP11ObjBase* cert = slot.GetObject(h);
        ASSERT_NE(cert, nullptr);
        CK_ULONG at = 0, n = 0;
        ASSERT_TRUE(cert->GetValuePosInBlock(&at, &n));
        *pos = static_cast<uint16_t>(dynamic_cast<CBuddyPath*>(cert->GetPath())->GetIndex() + at);
        *len = static_cast<uint16_t>(n);
    }
    std::vector<CK_BYTE> ValueOf(CK_OBJECT_HANDLE h) {
        const CP11ObjAttr* a = slot.GetObject(h)->GetAttr(CKA_VALUE);
        return std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length());
    }
    // The index values as a process that starts now reads them from the token.
    std::vector<CK_BYTE> TokenValue(const char* label) {
        StoreView fresh(&token, 2);
        fresh.store->SyncObjects();  // a certificate needs a slot to load; the others load
        std::vector<CK_BYTE> out;
        for (const auto& e : fresh.owner.GetObjList()) {
            const CP11ObjAttr* l = e.second->GetAttr(CKA_LABEL);
            if (l == nullptr || l->Length() != 9 || std::memcmp(l->Value(), label, 9) != 0) continue;
            const CP11ObjAttr* v = e.second->GetAttr(CKA_VALUE);
            out.assign(v->Value(), v->Value() + v->Length());
        }
        fresh.store->ClearSegments();
        return out;
    }

    // A table naming the certificate in entry 2 and a list naming it in its second entry.
    void MakeIndexes(CK_OBJECT_HANDLE cert, CK_OBJECT_HANDLE* table, CK_OBJECT_HANDLE* list) {
        uint16_t pos = 0, len = 0;
        CertPosition(cert, &pos, &len);
        std::vector<CK_BYTE> t(800, 0);
        for (size_t i = 0; i < 4; ++i) {
            t[i * 80] = 0x11;
            PutU16(t, i * 80 + 4, static_cast<uint16_t>(i == 2 ? pos : 7 + i));
            PutU16(t, i * 80 + 6, len);
        }
        std::vector<CK_BYTE> l;
        for (uint16_t i = 0; i < 3; ++i) {
            std::vector<CK_BYTE> entry(30 + 4, static_cast<CK_BYTE>(0x40 + i));
            PutU16(entry, 20, i == 1 ? pos : static_cast<uint16_t>(9 + i));
            PutU16(entry, 22, len);
            PutU16(entry, 24, 4);
            PutU16(entry, 26, 0);
            PutU16(entry, 28, 0);
            l.insert(l.end(), entry.begin(), entry.end());
        }
        *table = CreateIndex("3AEBAB25", t);
        *list = CreateIndex("3AEBAB26", l);
    }
};

using SlotContainerTest = SlotCertIndexFlushTest;

}  // namespace

// The signing API finds a certificate's key through the certificate's container: a certificate
// filed under "ABC" beside a key in "abc" joins the key's container.
TEST_F(SlotContainerTest, NamesDifferingInCaseShareOneContainer) {
    static CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    static CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    static CK_BBOOL yes = CK_TRUE;
    static std::vector<CK_BYTE> modulus(128, 0xC5), exponent = {1, 0, 1}, der(kCertLength, 0x30);
    static char lower[] = "abc", upper[] = "ABC";
    // The key as key generation leaves it (the token holds its halves): listed, then stored.
    auto made = std::make_unique<CP11Obj_RSAPubKey>(1);
    made->SetSlot(&slot);
    ASSERT_EQ(made->InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_CONTAINER_NAME, lower, sizeof(lower)},
                        {CKA_MODULUS, modulus.data(), (CK_ULONG)modulus.size()},
                        {CKA_PUBLIC_EXPONENT, exponent.data(), (CK_ULONG)exponent.size()}};
    ASSERT_EQ(made->ApplyTemplate(t, 4), CKR_OK);
    ASSERT_EQ(store->CreateObject(made.get()), CKR_OK);
    CP11ObjBase* key = made.release();
    const CK_OBJECT_HANDLE cert = Create({{CKA_CLASS, &certClass, sizeof(certClass)},
                                          {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                                          {CKA_TOKEN, &yes, 1},
                                          {CKA_CONTAINER_NAME, upper, sizeof(upper)},
                                          {CKA_VALUE, der.data(), (CK_ULONG)der.size()}});
    ASSERT_NE(slot.GetContainer(key->GetObjId()), nullptr);
    EXPECT_EQ(slot.GetContainer(cert), slot.GetContainer(key->GetObjId()));
    EXPECT_EQ(slot.GetContainerList(), std::set<std::string>{"abc"});
}

TEST_F(SlotCertIndexFlushTest, TheIndexCleanUpReachesTheTokenWithTheDeletion) {
    const CK_OBJECT_HANDLE cert = CreateCert();
    CK_OBJECT_HANDLE table = 0, list = 0;
    MakeIndexes(cert, &table, &list);
    std::vector<CK_BYTE> wantTable = ValueOf(table);
    std::memset(&wantTable[160], 0, 80);
    std::vector<CK_BYTE> wantList = ValueOf(list);
    wantList.erase(wantList.begin() + 34, wantList.begin() + 68);

    ASSERT_EQ(slot.DestroyObject(cert, nullptr), CKR_OK);
    EXPECT_EQ(slot.GetObject(cert), nullptr);
    EXPECT_EQ(ValueOf(table), wantTable);
    EXPECT_EQ(ValueOf(list), wantList);
    ExpectConsistent(*store, token);  // nothing left to flush
    EXPECT_EQ(TokenValue("3AEBAB25"), wantTable);
    EXPECT_EQ(TokenValue("3AEBAB26"), wantList);
}

TEST_F(SlotCertIndexFlushTest, AFailedDeletionKeepsTheIndexEntries) {
    const CK_OBJECT_HANDLE cert = CreateCert();
    CK_OBJECT_HANDLE table = 0, list = 0;
    MakeIndexes(cert, &table, &list);
    const std::vector<CK_BYTE> table0 = ValueOf(table), list0 = ValueOf(list);

    token.failWriteAt = token.writes;
    token.writeFault = FileToken::Fault::Fail;
    EXPECT_EQ(slot.DestroyObject(cert, nullptr), CKR_DEVICE_ERROR);
    token.failWriteAt = -1;
    ASSERT_NE(slot.GetObject(cert), nullptr);
    EXPECT_EQ(ValueOf(table), table0);
    EXPECT_EQ(ValueOf(list), list0);
    ASSERT_EQ(store->FlushToToken(0), CKR_OK);
    ExpectConsistent(*store, token);
    EXPECT_EQ(TokenValue("3AEBAB25"), table0);
    EXPECT_EQ(TokenValue("3AEBAB26"), list0);
    // The objects still name their records: the deletion works once the token does.
    ASSERT_EQ(slot.DestroyObject(cert, nullptr), CKR_OK);
    ExpectConsistent(*store, token);
    EXPECT_NE(TokenValue("3AEBAB25"), table0);
    EXPECT_NE(TokenValue("3AEBAB26"), list0);
}
