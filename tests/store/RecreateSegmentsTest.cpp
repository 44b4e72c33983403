// Waiting for the slot's segments to go: the tries and the pause between them, counted through
// the store's wait with the tests' clock.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <functional>

#include "runtime/IpcRemoval.h"
#include "tests/common/StoreFixture.h"

namespace {

// Removes every semaphore set of the test's IPC namespace (ipcrm -S): the segments stay.
int RemoveEverySet() {
    struct seminfo info {};
    const int last = semctl(0, 0, SEM_INFO, reinterpret_cast<struct semid_ds*>(&info));
    int removed = 0;
    for (int i = 0; i <= last; ++i) {
        struct semid_ds ds {};
        const int id = semctl(i, 0, SEM_STAT, &ds);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) ++removed;
    }
    return removed;
}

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

// The user's semaphore sets removed under a view of the store, its segments left (ipcrm -S, or
// a removal that takes the sets before the segments): the view's next write of each kind takes
// its locks (the mirrors', the token's, the count of logged-in processes at a first private
// attach) on the sets found again by name within that write and answers CKR_OK, the token and
// the mirrors alike, and another view sees it.
TEST_F(RecreateSegmentsTest, AWriteWhoseSetsWereRemovedGoesOnWithinItsCall) {
    struct Case {
        const char* name;
        bool loggedInBefore;  // else the login comes after the removal: its first private attach
        bool isPrivate;
        bool destroy;  // else a create
    } cases[] = {
        {"a public create", true, false, false},
        {"a private create", true, true, false},
        {"a private create at the first private attach", false, true, false},
        {"a destroy", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileToken fresh;
        StoreView own(&fresh), other(&fresh);
        own.owner.loggedIn = c.loggedInBefore;
        ASSERT_EQ(own.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(other.store->SyncObjects(), CKR_OK);
        CK_ULONG made = 0;
        ASSERT_EQ(CreateData(own, "before", 20, false, &made), CKR_OK);
        const uint64_t removals = IpcRemovalCount();
        ASSERT_GT(RemoveEverySet(), 0);
        own.owner.loggedIn = true;
        if (c.destroy) {
            CP11ObjBase* object = Find(own, made);
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(own.store->DeleteObject(object), CKR_OK);
        } else {
            EXPECT_EQ(CreateData(own, "after", 20, c.isPrivate), CKR_OK);
        }
        EXPECT_GT(IpcRemovalCount(), removals) << "the removal was not met";
        ExpectConsistent(*own.store, fresh);
        ASSERT_EQ(other.store->SyncObjects(), CKR_OK);
        size_t listed = 0;
        for (const auto& [handle, object] : other.owner.GetObjList()) {
            (void)handle;
            const std::string label = LabelOf(object);
            listed += label == "after" || label == "before" ? 1 : 0;
            EXPECT_FALSE(c.destroy && label == "before") << "the destroyed object is listed";
        }
        EXPECT_EQ(listed, c.destroy ? 0u : 2u);
        own.store->ClearSegments();
        other.store->ClearSegments();
    }
}

}  // namespace
