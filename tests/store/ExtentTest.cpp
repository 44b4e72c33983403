// First fit, directory scans, the merging of pending ranges, and an area's bookkeeping as
// records come and go.
#include <gtest/gtest.h>

#include "store/ExtentMaps.h"
#include "store/StoreArea.h"

namespace {

// One first-fit case: used maps offsets to lengths, and offset is checked only when fits is true.
struct FitCase {
    const char* name;
    ExtentMap used;
    uint16_t areaSize;
    uint16_t length;
    bool fits;
    uint16_t offset;
};

TEST(Extents, FirstFitTable) {
    // Sentinels of length 0 mark offset 0 and the area end. In "free bytes enough but no gap" the
    // gaps are 50 and 100, 150 in all, yet none holds 120. In the overlap case the scan carries
    // the farther end, 150, so the gap to 160 is 10.
    const FitCase cases[] = {
        {"empty area takes offset 0", {{0, 0}, {300, 0}}, 300, 50, true, 0},
        {"exactly the whole area", {{0, 0}, {300, 0}}, 300, 300, true, 0},
        {"one byte too long", {{0, 0}, {300, 0}}, 300, 301, false, 0},
        {"gap of exactly the length", {{0, 100}, {150, 50}, {300, 0}}, 300, 50, true, 100},
        {"first gap too small, tail fits", {{0, 100}, {150, 50}, {300, 0}}, 300, 60, true, 200},
        {"free bytes enough but no gap", {{0, 100}, {150, 50}, {300, 0}}, 300, 120, false, 0},
        {"overlap never yields a gap", {{0, 100}, {50, 100}, {160, 0}}, 160, 10, true, 150},
        {"extent past the area end", {{0, 0}, {250, 100}, {300, 0}}, 300, 260, false, 0},
        {"sentinel missing: never past the area", {{0, 10}}, 20, 10, true, 10},
        {"sentinel missing: too long", {{0, 10}}, 20, 11, false, 0},
    };
    for (const FitCase& c : cases) {
        // 0xFFFF is no expected offset, so a fit that leaves off unset fails the check.
        uint16_t off = 0xFFFF;
        bool fits = Extents::FirstFit(c.used, c.areaSize, c.length, &off);
        EXPECT_EQ(fits, c.fits) << c.name;
        if (c.fits) {
            EXPECT_EQ(off, c.offset) << c.name;
        }
    }
}

TEST(Extents, ScanDirectoryTable) {
    struct Case {
        const char* name;
        std::vector<DirEntry> dir;
        uint16_t areaSize;
        ExtentMap used;
        uint64_t free;
        int skipped;
    };
    // Entry {100,500} runs past 300 and counts as skipped, yet 100..150 stays used up to the next
    // block, so free is 300-50-20=230. In the last case the overlapping lengths sum to 400, and
    // FreeBytes gives 0 rather than wrapping.
    const Case cases[] = {
        {"formatted area", {{0, 0}, {0, 0}}, 300, {{0, 0}, {300, 0}}, 300, 0},
        {"block at 0 replaces the sentinel", {{0, 40}}, 300, {{0, 40}, {300, 0}}, 260, 0},
        {"length 0 with an offset is ignored", {{77, 0}, {10, 5}}, 300,
         {{0, 0}, {10, 5}, {300, 0}}, 295, 0},
        {"same offset keeps the larger length", {{10, 5}, {10, 20}}, 300,
         {{0, 0}, {10, 20}, {300, 0}}, 275, 0},
        {"entry past the area: skipped, its part inside kept", {{290, 20}, {0, 10}}, 300,
         {{0, 10}, {290, 10}, {300, 0}}, 280, 1},
        {"entry starting past the area: nothing inside", {{310, 20}}, 300,
         {{0, 0}, {300, 0}}, 300, 1},
        {"entry past the area: kept up to the next block", {{100, 500}, {150, 20}}, 300,
         {{0, 0}, {100, 50}, {150, 20}, {300, 0}}, 230, 1},
        {"free never below zero", {{0, 200}, {100, 200}}, 300, {{0, 200}, {100, 200}, {300, 0}},
         0, 0},
    };
    for (const Case& c : cases) {
        Extents::DirScan s = Extents::ScanDirectory(c.dir.data(), c.dir.size(), c.areaSize);
        EXPECT_EQ(s.used, c.used) << c.name;
        EXPECT_EQ(Extents::FreeBytes(c.areaSize, s.usedBytes), c.free) << c.name;
        EXPECT_EQ(s.skipped, c.skipped) << c.name;
    }
}

TEST(Extents, CoalesceTable) {
    struct Case {
        const char* name;
        ExtentMap in;
        ExtentMap out;
        uint64_t total;
    };
    // Only ranges where one ends exactly where the next starts merge, and zero lengths drop out.
    // The last pair touches at 0xFFF0 but stays apart, since a merged length of 0x10010 would not
    // fit 16 bits, while the 64-bit total still counts both.
    const Case cases[] = {
        {"touching chain and a zero", {{10, 5}, {15, 5}, {20, 0}, {30, 2}}, {{10, 10}, {30, 2}},
         12},
        {"three touching become one", {{0, 4}, {4, 4}, {8, 4}}, {{0, 12}}, 12},
        {"overlapping stay apart", {{0, 10}, {5, 10}}, {{0, 10}, {5, 10}}, 20},
        {"all zero", {{0, 0}, {9, 0}}, {}, 0},
        {"no 16-bit overflow", {{0, 0xFFF0}, {0xFFF0, 0x20}}, {{0, 0xFFF0}, {0xFFF0, 0x20}},
         0xFFF0 + 0x20},
    };
    for (const Case& c : cases) {
        ExtentMap m = c.in;
        EXPECT_EQ(Extents::Coalesce(m), c.total) << c.name;
        EXPECT_EQ(m, c.out) << c.name;
    }
}

TEST(Extents, NoteRangeKeepsTheLargerLength) {
    ExtentMap m;
    // The second note at 100 is shorter and leaves 40; a longer one then replaces it.
    Extents::NoteRange(m, 100, 40);
    Extents::NoteRange(m, 100, 30);
    EXPECT_EQ(m.at(100), 40);
    Extents::NoteRange(m, 100, 50);
    EXPECT_EQ(m.at(100), 50);
}

// The sentinel at offset 0 takes the first record's length and comes back when it goes; the
// free count never passes the area.
TEST(StoreAreaBookkeeping, RecordsComeAndGo) {
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    StoreArea a;
    a.used = {{0, 0}, {100, 0}};
    a.freeBytes = 100;
    // Placing at 0 replaces the {0,0} sentinel. Free drops to 100-10-5=85, both ranges are pending
    // in dirty, and blocks holds the 5 bytes placed at 10.
    a.NotePlaced(0, bytes, 10, 100);
    a.NotePlaced(10, bytes, 5, 100);
    EXPECT_EQ(a.used, (ExtentMap{{0, 10}, {10, 5}, {100, 0}}));
    EXPECT_EQ(a.freeBytes, 85u);
    EXPECT_EQ(a.dirty, (ExtentMap{{0, 10}, {10, 5}}));
    EXPECT_EQ(a.blocks.at(10), SecureBytes(bytes, bytes + 5));
    EXPECT_TRUE(a.dirDirty && a.dirGained);

    // The flags are cleared so the checks below see only what NoteRemoved sets.
    a.dirDirty = a.dirGained = false;
    a.NoteRemoved(0, 10, 100);
    EXPECT_EQ(a.used, (ExtentMap{{0, 0}, {10, 5}, {100, 0}}));
    EXPECT_EQ(a.freeBytes, 95u);
    EXPECT_EQ(a.blocks.count(0), 0u);
    EXPECT_TRUE(a.dirDirty);
    EXPECT_FALSE(a.dirGained) << "a directory that only lost entries";
    a.freeBytes = 98;  // as after a directory scan that counted an entry past the area
    // Taking 5 bytes off a free count of 98 would give 103; the count stops at the area size of
    // 100.
    a.NoteRemoved(10, 5, 100);
    EXPECT_EQ(a.freeBytes, 100u);
    EXPECT_EQ(a.used, (ExtentMap{{0, 0}, {100, 0}}));
}

}  // namespace
