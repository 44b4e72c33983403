// End to end with the virtual token: the token is pulled in the middle of a create's
// directory write. Plugged in again, a fresh attach from the token loads without error and
// finds only whole objects.
#include <gtest/gtest.h>

#include <set>

#include "tests/common/StoreFixture.h"
#include "tests/common/VirtualTokenProcess.h"
#include "token/CTokenc7kVAZO.h"

namespace {

// Arms an unplug on the token's next command right before a piece of the public directory is
// written (a create writes only the entry it changed, with the record's write serial before it:
// one command).
class UnpluggingToken : public CTokenc7kVAZO {
public:
    UnpluggingToken(VirtualTokenProcess* vt) : CTokenc7kVAZO(nullptr, "14200000", 0), m_vt(vt) {}
    int armAtDirectoryWrite = -1;  // skip count of APDUs inside the write; -1 = off
    CK_RV cmdWriteBinary(uint16_t fid, CK_ULONG offset, const CK_BYTE* buffer,
                         CK_ULONG size) override {
        const bool inPublicDirectory = offset + size > StoreLayout::kPublicDirOffset &&
                                       offset < StoreLayout::kPrivateDirOffset;
        if (fid == 0xA001 && inPublicDirectory && armAtDirectoryWrite >= 0) {
            m_vt->Control("fault unplug-mid-command 1 " + std::to_string(armAtDirectoryWrite));
            armAtDirectoryWrite = -1;
        }
        return CTokenc7kVAZO::cmdWriteBinary(fid, offset, buffer, size);
    }

private:
    VirtualTokenProcess* m_vt;
};

std::set<std::string> Labels(TestOwner& owner) {
    std::set<std::string> out;
    for (auto& e : owner.GetObjList()) {
        const CP11ObjAttr* a = e.second->GetAttr(CKA_LABEL);
        out.insert(a ? std::string((const char*)a->Value(), a->Length()) : "?");
    }
    return out;
}

TEST(VtokenUnplug, PulledDuringTheDirectoryWriteLeavesOnlyWholeObjects) {
    for (int skip : {0}) {
        CShareMemory base;
        MakeBaseArea(base);
        VirtualTokenProcess vt;
        std::string error;
        ASSERT_TRUE(vt.Start(&error)) << error;
        {
            UnpluggingToken token(&vt);
            ASSERT_EQ(token.ConnectToken(), CKR_OK);
            TestOwner owner(1);
            CBuddyStore store(&token, &owner, true);
            owner.store = &store;
            ASSERT_EQ(store.SyncObjects(), CKR_OK);
            auto seed = MakeDataObject("seed", 100);
            ASSERT_EQ(store.CreateObject(seed.get()), CKR_OK);
            seed.release();
            token.armAtDirectoryWrite = skip;
            auto next = MakeDataObject("next", 300);
            const CK_RV created = store.CreateObject(next.get());
            EXPECT_NE(created, CKR_OK) << "skip " << skip;
            if (created == CKR_OK) next.release();  // listed
            store.ClearSegments();
        }
        EXPECT_EQ(vt.Control("plug").substr(0, 2), "OK");
        UnpluggingToken again(&vt);
        ASSERT_EQ(again.ConnectToken(), CKR_OK);
        TestOwner owner(2);
        CBuddyStore fresh(&again, &owner, true);
        owner.store = &fresh;
        ASSERT_EQ(fresh.SyncObjects(), CKR_OK) << "skip " << skip;
        std::set<std::string> labels = Labels(owner);
        EXPECT_TRUE(labels == std::set<std::string>{"seed"} ||
                    labels == (std::set<std::string>{"seed", "next"}))
            << "skip " << skip << ": " << labels.size() << " objects";
        // Every entry the token's directory lists is a whole object.
        size_t listed = 0;
        const uint8_t* info = BuddyStorePeer(fresh).Segment(0).GetData();
        for (size_t i = 0; i < StoreLayout::kPublicEntries; ++i) {
            DirEntry e;
            memcpy(&e, info + StoreLayout::kPublicDirOffset + 4 * i, 4);
            if (e.length != 0) ++listed;
        }
        EXPECT_EQ(listed, owner.GetObjList().size()) << "skip " << skip;
        fresh.ClearSegments();
        vt.Stop();
    }
}

}  // namespace

namespace {

TEST(TokenKeyIndexes, TheTokenAsksItsStoreCappedAtTheKeyTable) {
    CTokenc7kVAZO token(nullptr, "14200000", 0);
    EXPECT_EQ(token.GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), 8) << "no store yet";
    CK_BYTE count = 3;
    token.SetKeyIndexSource([&count](CK_MECHANISM_TYPE) { return count; });
    EXPECT_EQ(token.GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), 3);
    count = 20;
    EXPECT_EQ(token.GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), 8);
    count = 0;
    EXPECT_EQ(token.GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), 8);
}

}  // namespace
