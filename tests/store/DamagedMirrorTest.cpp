// What another process can leave in a slot's shared mirrors (counters at their limits, garbage
// in place of blocks or directories): the store answers with an error or reads the token
// again, and whatever it writes to the token stays readable by a fresh process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/StoreFixture.h"

namespace {

class DamagedMirrorTest : public ::testing::Test {
protected:
    void SetUp() override { MakeBaseArea(base); }

    // A process starting on another slot id reads only the token: its labels, in handle order.
    static std::vector<std::string> TokenLabels(FileToken& token, CK_SLOT_ID fresh) {
        StoreView c(&token, fresh);
        EXPECT_EQ(c.store->SyncObjects(), CKR_OK);
        std::vector<std::string> labels;
        for (const auto& e : c.owner.GetObjList()) {
            const CP11ObjAttr* a = e.second->GetAttr(CKA_LABEL);
            labels.emplace_back(a ? std::string(reinterpret_cast<const char*>(a->Value()),
                                                a->Length())
                                  : "");
        }
        return labels;
    }

    CShareMemory base;
};

// 0 is the mark of an area no process has loaded: a counter at its last value must step past
// it, or the writer would take its own new block for a dropped mirror and never send it.
TEST_F(DamagedMirrorTest, ACounterAtItsLastValueStillSendsTheNewBlock) {
    CK_SLOT_ID slot = 1;
    for (int index : {1, 2}) {
        SCOPED_TRACE(index);
        FileToken token;
        {
            StoreView v(&token, slot);
            ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
            ASSERT_EQ(CreateData(v, "before", 20, index == 2), CKR_OK);
            Peer(v).Segment(index).GetHeader()->changeCount = 0xFFFFFFFFu;
            ASSERT_EQ(CreateData(v, "after", 30, index == 2), CKR_OK);
            EXPECT_NE(Peer(v).Segment(index).GetChangeCount(), 0u);
            ExpectConsistent(*v.store, token);
        }
        EXPECT_EQ(TokenLabels(token, slot + 1), (std::vector<std::string>{"before", "after"}));
        slot += 2;
    }
}

// Garbage in place of a listed block: the next process to sync must not take the block for
// gone and hand its id to a new object, which would hide the block on the token for good.
TEST_F(DamagedMirrorTest, AGarbledBlockIsReadAgainFromTheToken) {
    for (bool isPrivate : {false, true}) {
        SCOPED_TRACE(isPrivate);
        FileToken token;
        const CK_SLOT_ID slot = isPrivate ? 7 : 5;
        StoreView a(&token, slot);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        CK_ULONG last = 0;
        ASSERT_EQ(CreateData(a, "one", 20, isPrivate), CKR_OK);
        ASSERT_EQ(CreateData(a, "two", 30, isPrivate, &last), CKR_OK);
        auto* path = dynamic_cast<CBuddyPath*>(a.owner.GetObjList().at(last)->GetPath());
        ASSERT_NE(path, nullptr);
        CShareMemory& seg = Peer(a).Segment(isPrivate ? 2 : 1);
        memset(seg.GetData() + path->GetIndex(), 0xEE, path->GetLength());
        seg.IncChangeCount();

        StoreView b(&token, slot);
        ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
        EXPECT_EQ(b.owner.GetObjList().count(last), 1u) << "the block is read from the token";
        ASSERT_EQ(CreateData(b, "three", 10, isPrivate), CKR_OK);
        ExpectConsistent(*b.store, token);
        EXPECT_EQ(TokenLabels(token, slot + 1),
                  (std::vector<std::string>{"one", "two", "three"}));
    }
}

// A directory entry that leaves its area cannot come from a writer: the next process to sync
// reads the directory again from the token rather than send the garbage there with its own.
TEST_F(DamagedMirrorTest, AGarbledDirectoryIsReadAgainFromTheToken) {
    FileToken token;
    StoreView a(&token, 9);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(CreateData(a, "one", 20), CKR_OK);
    CShareMemory& s0 = Peer(a).Segment(0);
    const DirEntry garbage{0xFFF0, 0x0100};
    const size_t entry5 = StoreLayout::kPublicDirOffset + 5 * sizeof(DirEntry);
    memcpy(s0.GetData() + entry5, &garbage, sizeof(garbage));
    s0.IncChangeCount();

    StoreView b(&token, 9);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(CreateData(b, "two", 10), CKR_OK);
    DirEntry onToken;
    memcpy(&onToken, token.files[0xA001].data() + entry5, sizeof(onToken));
    EXPECT_EQ(onToken.length, 0u) << "the garbage entry reached the token";
    ExpectConsistent(*b.store, token);
    EXPECT_EQ(TokenLabels(token, 10), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
