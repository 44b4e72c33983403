/*
 * Exercises CShareMemory, which places named areas inside one System V segment reached through
 * GetGlobalShareMem. The base area named kBase must exist first, and its size fixes the size of
 * the whole segment. Block areas, named RTSEG_<block>_<slot> in hex, sit in fixed-size block
 * regions after it, each region opening with a directory of slot sizes and a check byte. Each
 * area's data follows a 12-byte header holding an in-use mark, a slot index, a check byte, a size
 * and a change counter. Fixture tests get a 4096-byte base from SetUp, while the other suites make
 * and destroy their own.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <functional>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
#include "runtime/ShareMem.h"
#include "runtime/ShareMemory.h"

namespace {

const std::string kBase = "RTSEG_slotmgr";
// Builds block-area names with uppercase hex fields, so Area(10, 2) gives "RTSEG_A_2".
std::string Area(int block, int slot) {
    char name[32];
    snprintf(name, sizeof(name), "RTSEG_%X_%X", block, slot);
    return name;
}

class ShareMemoryTest : public ::testing::Test {
protected:
    // Creating the base also creates the segment, and TearDown destroys both, so every fixture
    // test starts from nothing.
    void SetUp() override { ASSERT_EQ(m_base.Create(kBase, 4096, 1), IPC_OK); }
    void TearDown() override { m_base.Destroy(); }
    CShareMemory m_base;
};

TEST(ShareMemoryNoBaseTest, SizesAndOrder) {
    CShareMemory a;
    // Sizes must lie in 1..65536, and a block name needs a nonzero hex block within range, a slot
    // from 0 to 2 and hex digits only; every one of these refusals comes back as IPC_BAD_NAME.
    EXPECT_EQ(a.Create(kBase, 0), IPC_BAD_NAME);
    EXPECT_EQ(a.Create(kBase, 65537), IPC_BAD_NAME);
    EXPECT_EQ(a.Create("", 10), IPC_BAD_NAME);
    EXPECT_EQ(a.Create("RTSEG_0_0", 10), IPC_BAD_NAME);
    EXPECT_EQ(a.Create("RTSEG_B_0", 10), IPC_BAD_NAME);
    EXPECT_EQ(a.Create("RTSEG_1_3", 10), IPC_BAD_NAME);
    EXPECT_EQ(a.Create("RTSEG_1_x", 10), IPC_BAD_NAME);
    // Block positions depend on the base area: no block area before it exists.
    EXPECT_EQ(a.Create(Area(1, 0), 10), IPC_NOT_FOUND);
    EXPECT_EQ(a.Open(kBase), IPC_NOT_FOUND);
    EXPECT_EQ(a.Create(kBase, 65536), IPC_OK);
    EXPECT_EQ(a.GetSize(), 65536u);
    // The segment is sized from the base size alone, so the whole layout follows from that one
    // number.
    EXPECT_EQ(GetGlobalShareMem().GetSize(), ShareLayout::SegmentSize(65536));
    EXPECT_EQ(a.Destroy(), IPC_OK);
    EXPECT_EQ(a.Open(kBase), IPC_NOT_FOUND);
}

TEST_F(ShareMemoryTest, SegmentLayoutAndModes) {
    CShareMem& seg = GetGlobalShareMem();
    // 659468 = 12 + 4096 + 10 × 65536: the base header, the 4096 base bytes, then block regions of
    // 65536 bytes, block 2 starting at the offset used for block2 below.
    EXPECT_EQ(seg.GetSize(), 659468u);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(static_cast<int>(seg.GetId()), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
    // __key is the glibc field holding the key the segment was made with, derived from the fixed
    // name "RTSEG_shm".
    EXPECT_EQ(ds.shm_perm.__key, MakeIpcKey("RTSEG_shm", IpcKind::kSegment));
    auto* bytes = static_cast<unsigned char*>(seg.GetAddress());
    EXPECT_EQ(bytes[0], 1);  // in use
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 3);
    // The check byte is the XOR of the three bytes before it, so a change to any of them is
    // detected.
    EXPECT_EQ(bytes[3], 1 ^ 0 ^ 3);
    EXPECT_EQ(m_base.GetData(), bytes + 12);

    CShareMemory a0, a1;
    ASSERT_EQ(a0.Create(Area(2, 0), 100), IPC_OK);
    ASSERT_EQ(a1.Create(Area(2, 1), 200), IPC_OK);
    unsigned char* block2 = bytes + 12 + 4096 + 65536;
    uint32_t sizes[3];
    // A block starts with one 32-bit size per slot, 0 for a slot not yet used.
    memcpy(sizes, block2, 12);
    EXPECT_EQ(sizes[0], 100u);
    EXPECT_EQ(sizes[1], 200u);
    EXPECT_EQ(sizes[2], 0u);
    EXPECT_EQ(block2[12],
              ShareLayout::DirectoryCheck(*reinterpret_cast<ShareAreaDirectory*>(block2)));
    // Slot headers follow the 13-byte directory back to back: slot 1 starts 112 bytes after slot
    // 0, its 12-byte header plus 100 data bytes.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(a0.GetHeader()), block2 + 13);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(a1.GetHeader()), block2 + 13 + 112);
}

TEST_F(ShareMemoryTest, SlotOrderFitAndOpenCodes) {
    CShareMemory a, b, c;
    EXPECT_EQ(a.Create(Area(1, 1), 10), IPC_BAD_NAME);  // slot 0 first
    EXPECT_EQ(a.Open(Area(1, 0)), IPC_NOT_FOUND);
    ASSERT_EQ(a.Create(Area(1, 0), 40000), IPC_OK);
    EXPECT_EQ(b.Create(Area(1, 1), 30000), IPC_BAD_NAME);  // does not fit the block
    // Beside a 40000-byte slot 0 at most 65536 - 40000 - 49 = 25487 bytes fit, so 30000 overshoots
    // by 4513; the 49 equals the 13-byte directory plus three 12-byte headers.
    EXPECT_EQ(b.Create(Area(1, 1), 65536 - 40000 - 49), IPC_OK);
    EXPECT_EQ(c.Open(Area(1, 1)), IPC_OK);
    EXPECT_EQ(c.GetSize(), 65536u - 40000 - 49);
}

TEST_F(ShareMemoryTest, SecondProcessSeesDataAndCounters) {
    CShareMemory area;
    ASSERT_EQ(area.Create(Area(3, 0), 64), IPC_OK);
    ASSERT_EQ(area.Lock(), IPC_OK);
    {
        ShareMemoryLockHolder holder(&area);
        memcpy(holder.GetData(), "hello", 6);
        EXPECT_EQ(area.IncChangeCount(), 1u);
        EXPECT_EQ(area.IncChangeCount(), 2u);
    }
    SyncPipe toChild, toParent;
    pid_t child = ForkChild([&] {
        CShareMemory same, other, wrong;
        // Create with the size the area already has attaches to it and keeps its data and counter,
        // while a different size such as 65 is refused.
        if (same.Create(Area(3, 0), 64) != IPC_OK) return 1;
        if (strcmp(reinterpret_cast<char*>(same.GetData()), "hello") != 0) return 2;
        if (same.GetChangeCount() != 2) return 3;
        if (other.Open(Area(3, 0)) != IPC_OK || other.GetData() != same.GetData()) return 4;
        if (wrong.Create(Area(3, 0), 65) != IPC_BAD_NAME) return 5;
        if (same.Lock() != IPC_OK) return 6;
        memcpy(same.GetData(), "world", 6);
        same.IncChangeCount();
        same.Unlock();
        toParent.Signal();
        return 0;
    });
    EXPECT_EQ(toParent.WaitFor(), 'x');
    // The child's exit status names the first check that failed, 0 when all passed.
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(area.GetChangeCount(), 3u);
    EXPECT_STREQ(reinterpret_cast<char*>(area.GetData()), "world");
    // The refused size left the area as it was.
    CShareMemory again;
    EXPECT_EQ(again.Open(Area(3, 0)), IPC_OK);
    EXPECT_EQ(again.GetSize(), 64u);
}

TEST_F(ShareMemoryTest, FreeAndRecreate) {
    CShareMemory a, b;
    ASSERT_EQ(a.Create(Area(4, 0), 32), IPC_OK);
    memset(a.GetData(), 0xAB, 32);
    // Free gives up the slot: it can no longer be opened, and an area made there again starts
    // zeroed with a counter of 0 although the old bytes were 0xAB.
    EXPECT_EQ(a.Free(), IPC_OK);
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(b.Open(Area(4, 0)), IPC_NOT_FOUND);
    ASSERT_EQ(b.Create(Area(4, 0), 48), IPC_OK);
    for (int i = 0; i < 48; ++i) ASSERT_EQ(b.GetData()[i], 0);
    EXPECT_EQ(b.GetChangeCount(), 0u);
}

TEST_F(ShareMemoryTest, CorruptHeaderOrDirectoryIsRefusedAndKept) {
    CShareMemory a, b, c;
    ASSERT_EQ(a.Create(Area(5, 0), 16), IPC_OK);
    // Changing a header field without its check byte makes Open and Create refuse the area, yet it
    // stays marked in use and is accepted again once the field is restored.
    a.GetHeader()->slotIndex = 1;  // check byte no longer matches
    EXPECT_EQ(b.Open(Area(5, 0)), IPC_BAD_NAME);
    EXPECT_EQ(b.Create(Area(5, 0), 16), IPC_BAD_NAME);
    EXPECT_EQ(a.GetHeader()->inUse, 1);  // left for its users
    a.GetHeader()->slotIndex = 0;
    EXPECT_EQ(b.Open(Area(5, 0)), IPC_OK);

    // Slot 0's header sits 13 bytes after its block's directory, so stepping back reaches the
    // directory; a changed size no longer matches the directory's check byte.
    auto* dir =
        reinterpret_cast<ShareAreaDirectory*>(reinterpret_cast<unsigned char*>(a.GetHeader()) - 13);
    dir->sizes[2] = 7;
    EXPECT_EQ(c.Open(Area(5, 0)), IPC_BAD_NAME);
}

// A creator with a source of truth rebuilds a damaged area at once, for every process: a
// fresh header, the data from the source, a moved change counter.
TEST_F(ShareMemoryTest, DamagedAreaIsRebuiltByACreatorFromItsSource) {
    struct Damage {
        const char* name;
        std::function<void(ShareAreaHeader*)> apply;
    };
    const Damage damages[] = {
        {"check byte", [](ShareAreaHeader* h) { h->check ^= 0x40; }},
        {"in-use mark", [](ShareAreaHeader* h) { h->inUse = 7; }},
        {"slot index", [](ShareAreaHeader* h) { h->slotIndex = 2; }},
        {"size", [](ShareAreaHeader* h) { h->size = 17; }},
    };
    // Each damage uses its own block, 6 to 9, so an area rebuilt in one case cannot affect the
    // next.
    int block = 6;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        CShareMemory user, creator, reader;
        ASSERT_EQ(user.Create(Area(block, 0), 16), IPC_OK);
        memset(user.GetData(), 0x11, 16);
        const uint32_t countBefore = user.GetChangeCount();
        d.apply(user.GetHeader());
        ASSERT_EQ(reader.Open(Area(block, 0)), IPC_BAD_NAME);

        // The source fills byte i with 0xA0 + i, so the last of 16 bytes is 0xAF.
        creator.SetRebuildSource([](unsigned char* data, uint64_t size) {
            for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
        });
        ASSERT_EQ(creator.Create(Area(block, 0), 16), IPC_OK);
        EXPECT_EQ(creator.GetData()[0], 0xA0);
        EXPECT_EQ(creator.GetData()[15], 0xAF);
        // The process that kept the area open sees the new content and a moved counter.
        EXPECT_EQ(user.GetData()[15], 0xAF);
        EXPECT_NE(user.GetChangeCount(), countBefore);
        EXPECT_EQ(reader.Open(Area(block, 0)), IPC_OK);
        EXPECT_EQ(reader.GetSize(), 16u);
        ++block;
    }
}

TEST_F(ShareMemoryTest, ResetSegmentRules) {
    CShareMemory opened, block;
    ASSERT_EQ(opened.Open(kBase), IPC_OK);
    // Only the object that created the base may reset the segment: one that merely opened it gets
    // IPC_NOT_FOUND, a block area IPC_BAD_NAME.
    EXPECT_EQ(opened.ResetSegment(), IPC_NOT_FOUND);
    ASSERT_EQ(block.Create(Area(6, 0), 8), IPC_OK);
    EXPECT_EQ(block.ResetSegment(), IPC_BAD_NAME);
    m_base.IncChangeCount();
    memset(m_base.GetData(), 1, 4096);
    // Reset zeroes the base data and its counter, while the header stays marked in use for objects
    // that opened it.
    EXPECT_EQ(m_base.ResetSegment(), IPC_OK);
    EXPECT_EQ(m_base.GetChangeCount(), 0u);
    EXPECT_EQ(m_base.GetData()[100], 0);
    EXPECT_EQ(opened.GetHeader()->inUse, 1);
    EXPECT_EQ(block.Destroy(), IPC_BAD_NAME);
}

// 0 marks an area nobody has loaded: the counter wraps past it.
TEST_F(ShareMemoryTest, ChangeCounterWrapsPastZero) {
    m_base.GetHeader()->changeCount = 0xFFFFFFFEu;
    EXPECT_EQ(m_base.IncChangeCount(), 0xFFFFFFFFu);
    EXPECT_EQ(m_base.IncChangeCount(), 1u);
    EXPECT_EQ(m_base.GetChangeCount(), 1u);
}

TEST_F(ShareMemoryTest, ClosingOneAreaKeepsOthersMapped) {
    CShareMemory a, b;
    ASSERT_EQ(a.Create(Area(7, 0), 8), IPC_OK);
    ASSERT_EQ(b.Create(Area(7, 1), 8), IPC_OK);
    // Close drops only this object's hold: the segment stays mapped for b, and the slot still
    // exists for a later Open, unlike after Free.
    EXPECT_EQ(a.Close(), IPC_OK);
    EXPECT_FALSE(a.IsOpen());
    EXPECT_NE(GetGlobalShareMem().GetAddress(), nullptr);
    b.GetData()[0] = 9;  // still mapped
    EXPECT_EQ(b.GetData()[0], 9);
    CShareMemory reopened;
    EXPECT_EQ(reopened.Open(Area(7, 0)), IPC_OK);
}

TEST(ShareMemoryDestroyTest, DestroyRemovesSegmentAndMutexes) {
    CShareMemory base;
    ASSERT_EQ(base.Create(kBase, 128), IPC_OK);
    EXPECT_EQ(base.Destroy(), IPC_OK);
    // shmget with size 0 and no flags only looks the key up, so -1 shows the segment is gone;
    // Remove answering IPC_NOT_FOUND shows both mutexes were already removed.
    EXPECT_EQ(shmget(MakeIpcKey("RTSEG_shm", IpcKind::kSegment), 0, 0), -1);
    EXPECT_EQ(CProcessMutex::Remove("RTSEG_mtx"), IPC_NOT_FOUND);
    EXPECT_EQ(CProcessMutex::Remove(kBase + "_mtx"), IPC_NOT_FOUND);
    EXPECT_EQ(GetGlobalShareMem().GetAddress(), nullptr);
}

TEST(ShareMemoryDestroyTest, ClosedAreaAttachesToASegmentMadeAgain) {
    CShareMemory base, area;
    ASSERT_EQ(base.Create(kBase, 128), IPC_OK);
    ASSERT_EQ(area.Create(Area(1, 0), 16), IPC_OK);
    EXPECT_EQ(area.Close(), IPC_OK);
    ASSERT_EQ(base.Destroy(), IPC_OK);  // segment and its mutexes go
    ASSERT_EQ(base.Create(kBase, 128), IPC_OK);
    // After Close the same object can create its area again on the newly made segment, and Lock
    // and Unlock succeed there.
    EXPECT_EQ(area.Create(Area(1, 0), 16), IPC_OK);  // the same object, fresh objects below
    EXPECT_EQ(area.Lock(), IPC_OK);
    EXPECT_EQ(area.Unlock(), IPC_OK);
    area.Close();
    base.Destroy();
}

// A segment removed under this process (the login manager removes the user's objects at the
// last logout) stays mapped for the areas still open on it, but a new area joins the segment the
// other processes make: never the removed one, and the old areas' closing leaves it attached.
TEST(ShareMemoryDestroyTest, RemovedSegmentIsNeverReusedWhileStillMapped) {
    CShareMemory base, area;
    ASSERT_EQ(base.Create(kBase, 128), IPC_OK);
    ASSERT_EQ(area.Create(Area(1, 0), 16), IPC_OK);
    area.GetData()[0] = 7;
    const int64_t removed = GetGlobalShareMem().GetId();
    // IPC_RMID marks the segment for removal: mappings already made keep working until they are
    // detached.
    ASSERT_EQ(shmctl(static_cast<int>(removed), IPC_RMID, nullptr), 0);
    EXPECT_TRUE(area.IsOnRemovedSegment());
    CShareMemory again;
    ASSERT_EQ(again.Create(kBase, 128), IPC_OK);
    // Creating the base again makes a new segment under the same key, the one shmget now finds,
    // rather than reusing the removed one still mapped here.
    EXPECT_NE(GetGlobalShareMem().GetId(), removed);
    EXPECT_EQ(shmget(MakeIpcKey("RTSEG_shm", IpcKind::kSegment), 0, 0), GetGlobalShareMem().GetId());
    EXPECT_FALSE(again.IsOnRemovedSegment());
    EXPECT_TRUE(area.IsOnRemovedSegment());
    EXPECT_EQ(area.GetData()[0], 7);  // the old mapping still holds what it held
    area.Close();
    base.Close();
    // Closing the areas on the removed segment leaves the new segment mapped for again.
    ASSERT_NE(GetGlobalShareMem().GetAddress(), nullptr);
    again.GetHeader()->changeCount = 3;  // still mapped
    EXPECT_EQ(again.GetChangeCount(), 3u);
    again.Destroy();
}

}  // namespace
