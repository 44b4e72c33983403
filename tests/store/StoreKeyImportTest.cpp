// A private key made by value goes into a token key slot with the store's write of its record
// (SendKeyToToken), and its private values leave the key object once that write has ended,
// whatever its result: the key slot keeps the key, and the process keeps nothing of it that a
// reader of its memory, a core file or the swap could give away.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "object/CP11ObjAttr.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CSlotContext.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/StoreFixture.h"

namespace {

// What a key object asks of its slot while the store writes it: the file token, the store and
// the first free key slot of each kind.
class ImportSlot : public CSlotContext {
public:
    explicit ImportSlot(StoreView& view) : m_view(view) {}
    CK_SLOT_ID GetSlotId() const override { return 1; }
    CTokenBase* GetToken() const override { return m_view.token; }
    CObjectStore* GetObjectStore() const override { return m_view.store.get(); }
    bool IsUserLoggedIn() const override { return true; }
    CP11ObjBase* GetObject(CK_OBJECT_HANDLE handle) const override {
        auto& list = m_view.owner.GetObjList();
        auto it = list.find(handle);
        return it == list.end() ? nullptr : it->second;
    }
    void ForEachObject(const ObjectVisitor& visit) const override {
        for (auto& entry : m_view.owner.GetObjList())
            if (!visit(entry.second)) return;
    }
    CP11Obj_Container* GetContainer(CK_ULONG) const override { return nullptr; }
    CK_RV GetKeyIndexByModulus(const CK_BYTE*, CK_ULONG, CK_BYTE*) const override {
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_RV GetFreeRSAKeyIndex(CK_BYTE* index) const override {
        *index = 1;
        return CKR_OK;
    }
    CK_RV GetFreeSM2KeyIndex(CK_BYTE* index) const override {
        *index = 2;
        return CKR_OK;
    }

private:
    StoreView& m_view;
};

constexpr CK_ATTRIBUTE_TYPE kPrivateValues[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                CKA_PRIME_2,          CKA_EXPONENT_1,
                                                CKA_EXPONENT_2,       CKA_COEFFICIENT};

struct KeyCase {
    const char* name;
    bool sm2;
    // What goes wrong: nothing, the token's key write, or the record's write after the key
    // went into its slot (a private area too small for the block).
    enum Fault { kNone, kKeyWrite, kRecordWrite } fault;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class StoreKeyImportTest : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override { MakeBaseArea(base); }
    CShareMemory base;
};

// The private values' bytes, as the tests plant them: every byte of each value is `fill`.
std::vector<CK_BYTE> Filled(size_t length, CK_BYTE fill) { return std::vector<CK_BYTE>(length, fill); }

TEST_P(StoreKeyImportTest, ThePrivateValuesLeaveTheKeyObjectOnceItsWriteEnds) {
    const KeyCase& c = GetParam();
    FileToken token(2048, c.fault == KeyCase::kRecordWrite ? 64 : 2048);
    StoreView view(&token);
    ASSERT_EQ(view.store->SyncObjects(), CKR_OK);
    ImportSlot slot(view);
    if (c.fault == KeyCase::kKeyWrite) token.sm2WriteResult = CKR_DEVICE_ERROR;

    static CK_BBOOL yes = CK_TRUE;
    const CK_KEY_TYPE type = c.sm2 ? CKK_SM2 : CKK_RSA;
    const std::string label = "imported key";
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&type), sizeof type},
                                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<std::vector<CK_BYTE>> values;
    if (c.sm2) {
        values = {Filled(65, 0x04), Filled(32, 0xD5)};
        tmpl.push_back({CKA_MODULUS, values[0].data(), 65});
        tmpl.push_back({CKA_PRIVATE_EXPONENT, values[1].data(), 32});
    } else {
        values = {Filled(128, 0xC1), {1, 0, 1}};
        tmpl.push_back({CKA_MODULUS, values[0].data(), 128});
        tmpl.push_back({CKA_PUBLIC_EXPONENT, values[1].data(), 3});
        for (size_t i = 0; i < 6; ++i) {
            values.push_back(Filled(i == 0 ? 128 : 64, static_cast<CK_BYTE>(0xA0 + i)));
        }
        for (size_t i = 0; i < 6; ++i) {
            tmpl.push_back({kPrivateValues[i], values[2 + i].data(), CK_ULONG(values[2 + i].size())});
        }
    }
    auto key = std::make_unique<CP11Obj_RSAPrvKey>(1);
    key->SetSlot(&slot);
    ASSERT_EQ(key->InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(key->CreateOnToken(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
    ASSERT_NE(key->GetAttr(CKA_PRIVATE_EXPONENT)->Length(), 0u) << "the key holds its values";

    const CK_RV rv = view.store->CreateObject(key.get());
    if (c.fault == KeyCase::kNone) {
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(Find(view, key->GetObjId()), key.get()) << "the key is listed";
    } else {
        EXPECT_NE(rv, CKR_OK);
    }
    EXPECT_EQ(c.sm2 ? token.sm2Writes : token.rsaPrvWrites, c.sm2 ? (c.fault == KeyCase::kKeyWrite ? 1 : 2) : 1)
        << "the key went to its slot";
    for (const CK_ATTRIBUTE_TYPE t : kPrivateValues) {
        const CP11ObjAttr* attr = key->GetAttr(t);
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->Length(), 0u) << std::hex << t;
    }
    // Nor do their bytes stay in the buffer the attribute keeps.
    const CP11ObjAttr* scalar = key->GetAttr(CKA_PRIVATE_EXPONENT);
    const size_t kept = c.sm2 ? 32 : 128;
    EXPECT_EQ(std::vector<CK_BYTE>(scalar->Value(), scalar->Value() + kept), Filled(kept, 0));
    if (rv == CKR_OK) key.release();  // listed: the owner frees it
}

const KeyCase kKeyCases[] = {
    {"Sm2", true, KeyCase::kNone},
    {"Sm2TheTokenRefusesTheKey", true, KeyCase::kKeyWrite},
    {"Sm2TheRecordDoesNotFit", true, KeyCase::kRecordWrite},
    {"Rsa", false, KeyCase::kNone},
    {"RsaTheRecordDoesNotFit", false, KeyCase::kRecordWrite},
};

INSTANTIATE_TEST_SUITE_P(KeysByValue, StoreKeyImportTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
