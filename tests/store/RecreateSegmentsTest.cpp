// Waiting for the slot's segments to go: the tries and the pause between them, counted through
// the store's wait with the tests' clock.
#include <gtest/gtest.h>

#include <functional>

#include "tests/common/StoreFixture.h"

namespace {

class RecreateSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override { MakeBaseArea(base); }
    CShareMemory base;
    FileToken token;
};

TEST_F(RecreateSegmentsTest, WaitsUntilNoStoreCanOpenTheSegments) {
    struct Case {
        const char* name;
        bool otherHolds;   // another view of the slot has the segments open
        int freedAtPause;  // that view frees them at this pause; 0: never
        CK_RV expected;
        int pauses;
    } cases[] = {
        {"nobody made them", false, 0, CKR_OK, 0},
        {"another view keeps them", true, 0, CKR_CANT_LOCK, 30},
        {"another view frees them while this one waits", true, 3, CKR_OK, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreView own(&token), other(&token);
        if (c.otherHolds) {
            ASSERT_EQ(own.store->SyncObjects(), CKR_OK);
            ASSERT_EQ(other.store->SyncObjects(), CKR_OK);
        }
        int pauses = 0;
        const CK_RV rv = Peer(own).RecreateSegments([&] {
            if (++pauses == c.freedAtPause) other.store->ClearSegments();
        });
        EXPECT_EQ(rv, c.expected);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_FALSE(own.store->IsAttached());
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(Peer(own).Segment(i).IsOpen()) << i;
        if (c.otherHolds && c.freedAtPause == 0) {
            // The holder works on as before; the waiting view attaches again on its next sync.
            EXPECT_TRUE(Peer(other).Segment(2).IsOpen());
            ASSERT_EQ(CreateData(other, "kept", 20), CKR_OK);
            ASSERT_EQ(own.store->SyncObjects(), CKR_OK);
            EXPECT_EQ(own.owner.GetObjList().size(), 1u);
        }
        other.store->ClearSegments();
    }
}

}  // namespace
