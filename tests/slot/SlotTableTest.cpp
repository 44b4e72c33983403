// The shared slot table: where rows go, what is never written, and how a damaged count reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "slot/SharedSlotTable.h"

namespace {

SlotTableRow Row(uint32_t id, bool present = true, std::string device = "0001") {
    SlotTableRow r;
    r.slotId = id;
    r.present = present;
    r.slotName = "VZ SLOT " + std::to_string(id);
    r.deviceName = std::move(device);
    r.deviceKind = 35;
    return r;
}

struct Area {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0);
    SharedSlotTable* table() { return reinterpret_cast<SharedSlotTable*>(bytes.data()); }
    SlotTableView view() { return SlotTableView(bytes.data(), bytes.size()); }
    bool PinBytesZero() {
        for (const auto& e : table()->entries) {
            if (e.pinLength != 0) return false;
            for (uint8_t b : e.pin)
                if (b != 0) return false;
        }
        return true;
    }
};

}  // namespace

TEST(SlotTable, AppendsThenUpdatesInPlace) {
    Area area;
    SlotTableView t = area.view();
    ASSERT_TRUE(t.Upsert(Row(1)));
    ASSERT_TRUE(t.Upsert(Row(3, true, "0003")));
    EXPECT_EQ(area.table()->count, 2u);
    ASSERT_TRUE(t.Upsert(Row(1, true, "0009")));
    EXPECT_EQ(area.table()->count, 2u);
    SlotTableRow r;
    ASSERT_TRUE(t.Row(0, &r));
    EXPECT_EQ(r.deviceName, "0009");
    ASSERT_TRUE(t.Row(1, &r));
    EXPECT_EQ(r.slotId, 3u);
    EXPECT_EQ(r.deviceName, "0003");  // another slot's entry is untouched
    EXPECT_EQ(r.slotName, "VZ SLOT 3");
    EXPECT_EQ(area.table()->entries[1].deviceKind, 35u);
}

TEST(SlotTable, NeverWritesPinBytes) {
    Area area;
    SlotTableView t = area.view();
    for (uint32_t id = 1; id <= 10; ++id) ASSERT_TRUE(t.Upsert(Row(id)));
    ASSERT_TRUE(t.MarkRemoved(4));
    EXPECT_TRUE(area.PinBytesZero());
    // A PIN left by an older writer is cleared on request.
    area.table()->entries[2].pinLength = 6;
    std::memset(area.table()->entries[2].pin, 'p', 6);
    t.ClearPin(3);
    EXPECT_TRUE(area.PinBytesZero());
}

TEST(SlotTable, RefusesFullTableAndBadRows) {
    Area area;
    SlotTableView t = area.view();
    for (uint32_t id = 1; id <= 10; ++id) ASSERT_TRUE(t.Upsert(Row(id)));
    const std::vector<uint8_t> before = area.bytes;
    EXPECT_FALSE(t.Upsert(Row(11)));
    EXPECT_FALSE(t.Upsert(Row(0)));
    EXPECT_FALSE(t.Upsert(Row(2, true, std::string(270, 'd'))));
    SlotTableRow longName = Row(2);
    longName.slotName = std::string(33, 'n');
    EXPECT_FALSE(t.Upsert(longName));
    EXPECT_EQ(area.bytes, before);
    EXPECT_EQ(area.table()->count, 10u);

    // A table filled by an older writer with an id out of range has no room for slot 10.
    Area older;
    SlotTableView o = older.view();
    for (uint32_t id = 1; id <= 9; ++id) ASSERT_TRUE(o.Upsert(Row(id)));
    older.table()->entries[9].slotId = 50;
    older.table()->count = 10;
    const std::vector<uint8_t> full = older.bytes;
    EXPECT_FALSE(o.Upsert(Row(10)));
    EXPECT_EQ(older.bytes, full);
}

TEST(SlotTable, ReadersClampDamagedCount) {
    Area area;
    SlotTableView t = area.view();
    ASSERT_TRUE(t.Upsert(Row(1)));
    area.table()->count = 100000;
    EXPECT_EQ(t.Count(), 10u);
    EXPECT_EQ(t.Find(42), -1);
    // A small area holds fewer entries and nothing is read past it.
    SlotTableView small(area.bytes.data(), 4 + 2 * 360);
    EXPECT_EQ(small.Count(), 2u);
    SlotTableRow r;
    EXPECT_FALSE(small.Row(2, &r));
    EXPECT_FALSE(SlotTableView(nullptr, 4096).IsValid());
}

TEST(SlotTable, RemovalClearsPresentAndDevice) {
    Area area;
    SlotTableView t = area.view();
    ASSERT_TRUE(t.Upsert(Row(2, true, "abcd")));
    EXPECT_TRUE(t.MarkRemoved(2));
    EXPECT_FALSE(t.MarkRemoved(2));  // already gone
    EXPECT_FALSE(t.MarkRemoved(5));
    SlotTableRow r;
    ASSERT_TRUE(t.Row(0, &r));
    EXPECT_FALSE(r.present);
    EXPECT_EQ(r.deviceName, "");
    EXPECT_EQ(r.slotName, "VZ SLOT 2");
}

// The handle marks of a slot's ranges: a wrap count (byte 42 public, 43 private) before the
// highest id given since (bytes 44 to 51). A mark goes up in that order only, whatever a
// process raises it with; a count past a byte is refused.
TEST(SlotTable, HandleMarksRiseByTheirWrapsThenTheirId) {
    Area area;
    SlotTableView t = area.view();
    ASSERT_TRUE(t.Upsert(Row(2)));
    struct Step {
        bool privateRange;
        HandleMark raise, expect;
    } steps[] = {
        {false, {0, 10}, {0, 10}},       {false, {0, 5}, {0, 10}},
        {false, {1, 3}, {1, 3}},         {false, {0, 0x8000}, {1, 3}},
        {true, {0, 0xFFFE}, {0, 0xFFFE}}, {true, {2, 0x8001}, {2, 0x8001}},
        {false, {256, 1}, {0, 0}},       {false, {1, 0x10000}, {0, 0}},
    };
    for (const Step& s : steps) {
        const HandleMark got = t.RaiseHandleMark(2, s.privateRange, s.raise);
        EXPECT_TRUE(got == s.expect) << s.raise.wraps << "/" << s.raise.mark << ": " << got.wraps
                                     << "/" << got.mark;
    }
    const SharedSlotEntry& e = area.table()->entries[0];
    EXPECT_EQ(e.handleWraps[0], 1);
    EXPECT_EQ(e.handleMark[0], 3u);
    EXPECT_EQ(e.handleWraps[1], 2);
    EXPECT_EQ(e.handleMark[1], 0x8001u);
    EXPECT_EQ(area.bytes[4 + 42], 1);
    EXPECT_EQ(area.bytes[4 + 43], 2);
    EXPECT_TRUE(t.RaiseHandleMark(9, false, HandleMark{0, 1}) == HandleMark{}) << "no entry";
}
