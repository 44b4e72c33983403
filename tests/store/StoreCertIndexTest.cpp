// A deleted certificate leaves the two index objects: its "3AEBAB25" record is zeroed whole,
// its "3AEBAB26" record cut out, and each changed index is rewritten with its own writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "store/CertIndex.h"
#include "tests/common/FakeStore.h"
#include "tests/common/StoreFixture.h"

namespace {

// Records every rewrite request with its object and flag and answers each with `answer`, so a test
// can make the store refuse rewrites.
class IndexStore : public FakeStore {
public:
    std::vector<std::pair<CP11ObjBase*, CK_BYTE>> rewrites;
    CK_RV answer = CKR_OK;
    CK_RV WriteObjectToAreaEx(CP11ObjBase* obj, CK_BYTE isLabel25) override {
        rewrites.emplace_back(obj, isLabel25);
        return answer;
    }
};

// Copies the two bytes of `value` in host byte order, the same order the index records are read
// back in.
void PutU16(std::vector<CK_BYTE>& v, size_t at, uint16_t value) { memcpy(&v[at], &value, 2); }

// Ten 80-byte records; a record in use names a certificate at +4 (position) and +6 (length).
std::vector<CK_BYTE> Index25(const std::vector<std::pair<uint16_t, uint16_t>>& certs) {
    // Ten 80-byte records; those past certs.size() stay all zero and so are not in use.
    std::vector<CK_BYTE> v(800, 0);
    for (size_t i = 0; i < certs.size(); ++i) {
        // Byte 0 set to 1 marks the record in use, and byte 10 differs per record so a zeroed or
        // shifted record shows in the comparison.
        v[i * 80] = 1;
        v[i * 80 + 10] = static_cast<CK_BYTE>(0xA0 + i);
        PutU16(v, i * 80 + 4, certs[i].first);
        PutU16(v, i * 80 + 6, certs[i].second);
    }
    return v;
}

// Records of a 30-byte head (position at +20, length at +22, three tail sizes at +24..+29)
// and a tail.
std::vector<CK_BYTE> Index26(const std::vector<std::pair<uint16_t, uint16_t>>& certs) {
    std::vector<CK_BYTE> v;
    for (size_t i = 0; i < certs.size(); ++i) {
        // Record i is 32+i bytes: the 30-byte head plus a tail of 2+i, matching the tail sizes 2,
        // i and 0 written below; the fill 0xB0+i keeps records distinct.
        std::vector<CK_BYTE> rec(30 + 2 + i, static_cast<CK_BYTE>(0xB0 + i));
        PutU16(rec, 20, certs[i].first);
        PutU16(rec, 22, certs[i].second);
        PutU16(rec, 24, 2);
        PutU16(rec, 26, static_cast<uint16_t>(i));
        PutU16(rec, 28, 0);
        v.insert(v.end(), rec.begin(), rec.end());
    }
    return v;
}

struct Indexes {
    TestOwner owner;
    CP11ObjBase* o25;
    CP11ObjBase* o26;

    Indexes(const std::vector<CK_BYTE>& v25, const std::vector<CK_BYTE>& v26) {
        // The length 9 takes the literal's trailing zero byte into the label.
        o25 = Add(std::string("3AEBAB25", 9), v25);
        o26 = Add(std::string("3AEBAB26", 9), v26);
    }
    CP11ObjBase* Add(const std::string& label, const std::vector<CK_BYTE>& value) {
        auto obj = MakeDataObject(label, 0);
        EXPECT_EQ(obj->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
        // Ids follow list size, so o25 gets 1 and o26 gets 2.
        EXPECT_EQ(obj->SetObjId(owner.GetObjList().size() + 1), CKR_OK);
        owner.GetObjList()[obj->GetObjId()] = obj.get();
        // The owner's list holds the object from here on, and the struct keeps only raw pointers.
        return obj.release();
    }
    static std::vector<CK_BYTE> ValueOf(CP11ObjBase* o) {
        const CP11ObjAttr* a = o->GetAttr(CKA_VALUE);
        return std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length());
    }
};

TEST(StoreCertIndexTest, TheCertificatesRecordsLeaveBothIndexes) {
    // Only the middle entry names 100/50; the first differs in length only and the third in
    // position only.
    const std::vector<std::pair<uint16_t, uint16_t>> certs = {{100, 51}, {100, 50}, {300, 50}};
    Indexes ix(Index25(certs), Index26(certs));
    IndexStore store;
    CertIndex::ClearReferences(&ix.owner, &store, 100, 50);

    std::vector<CK_BYTE> want25 = Index25(certs);
    // Bytes 80 to 159 hold record 1, the one naming 100/50.
    std::fill(want25.begin() + 80, want25.begin() + 160, 0);
    EXPECT_EQ(Indexes::ValueOf(ix.o25), want25);
    std::vector<CK_BYTE> want26 = Index26({certs[0]});
    const std::vector<CK_BYTE> last = Index26(certs);
    // Records are 32, 33 and 34 bytes, so copying from byte 65 keeps record 2 and drops record 1.
    want26.insert(want26.end(), last.begin() + 32 + 33, last.end());
    EXPECT_EQ(Indexes::ValueOf(ix.o26), want26);
    // The "3AEBAB25" object is rewritten first with flag 1, then the "3AEBAB26" object with flag
    // 0.
    EXPECT_EQ(store.rewrites, (std::vector<std::pair<CP11ObjBase*, CK_BYTE>>{{ix.o25, 1},
                                                                             {ix.o26, 0}}));
}

// The record keeps the entry when the store refuses the rewrite: so does the object, or its
// next write would store the change after all.
TEST(StoreCertIndexTest, ARefusedRewriteLeavesTheIndexAsItWas) {
    const std::vector<std::pair<uint16_t, uint16_t>> certs = {{100, 50}, {300, 50}};
    Indexes ix(Index25(certs), Index26(certs));
    IndexStore store;
    store.answer = CKR_DEVICE_MEMORY;
    CertIndex::ClearReferences(&ix.owner, &store, 100, 50);
    // Both rewrites were still requested after the first was refused.
    EXPECT_EQ(store.rewrites.size(), 2u);
    EXPECT_EQ(Indexes::ValueOf(ix.o25), Index25(certs));
    EXPECT_EQ(Indexes::ValueOf(ix.o26), Index26(certs));
}

TEST(StoreCertIndexTest, IndexesNamingOtherCertificatesOrCutShortStayUntouched) {
    struct Case {
        const char* what;
        std::vector<CK_BYTE> v25, v26;
    } cases[] = {
        {"no record names it", Index25({{100, 51}, {101, 50}}), Index26({{100, 51}})},
        {"a record not in use", [] {
             std::vector<CK_BYTE> v = Index25({{100, 50}});
             // The position and length still match, but with byte 0 cleared the record is not in
             // use.
             v[0] = 0;
             return v;
         }(), {}},
        {"a record running past the value", Index25({}), [] {
             std::vector<CK_BYTE> v = Index26({{100, 50}});
             // Dropping one byte makes the only record run one byte past the value's end.
             v.pop_back();
             return v;
         }()},
    };
    for (const Case& c : cases) {
        Indexes ix(c.v25, c.v26);
        IndexStore store;
        CertIndex::ClearReferences(&ix.owner, &store, 100, 50);
        EXPECT_EQ(Indexes::ValueOf(ix.o25), c.v25) << c.what;
        EXPECT_EQ(Indexes::ValueOf(ix.o26), c.v26) << c.what;
        // An index left unchanged is never sent to the store.
        EXPECT_TRUE(store.rewrites.empty()) << c.what;
    }
}

}  // namespace
