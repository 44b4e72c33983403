// Which slot a device gets, what leaving frees, and the events both produce.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "slot/DeviceMap.h"

namespace {

struct Recorder {
    DeviceMap map;
    std::vector<SlotEvent> events;
    Recorder() {
        map.Seed();
        map.SetEventSink([this](const SlotEvent& e) {
            events.push_back(e);
            return true;
        });
    }
};

}  // namespace

TEST(DeviceMap, ArrivalsTakeLowestFreeSlot) {
    Recorder r;
    ASSERT_TRUE(r.map.OnDeviceArrived("00000001", 35));
    ASSERT_TRUE(r.map.OnDeviceArrived("00000002", 35));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].slotId, 1u);
    EXPECT_EQ(r.events[0].eventCode, VZ_EVENT_TOKEN_INSERTED);
    EXPECT_EQ(r.events[0].kind, 35u);
    EXPECT_EQ(r.events[0].deviceName, "00000001");
    EXPECT_EQ(r.events[0].slotName, "VZ SLOT 1");
    EXPECT_EQ(r.events[1].slotId, 2u);

    r.map.OnDeviceRemoved("00000001");
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[2].eventCode, VZ_EVENT_TOKEN_REMOVED);
    EXPECT_EQ(r.events[2].slotId, 1u);
    EXPECT_EQ(r.events[2].kind, 0u);
    EXPECT_EQ(r.events[2].slotName, "");
    EXPECT_EQ(r.events[2].deviceName, "00000001");

    // Slot 1 is re-used while slot 2 stays occupied.
    ASSERT_TRUE(r.map.OnDeviceArrived("00000003", 35));
    EXPECT_EQ(r.events.back().slotId, 1u);
}

TEST(DeviceMap, RepeatsAndUnsupportedDevicesChangeNothing) {
    Recorder r;
    ASSERT_TRUE(r.map.OnDeviceArrived("a", 35));
    EXPECT_TRUE(r.map.OnDeviceArrived("a", 35));
    EXPECT_FALSE(r.map.OnDeviceArrived("b", 0));
    r.map.OnDeviceRemoved("unknown");
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.map.GetDeviceMap().size(), 1u);
}

// A process that joins the others again knows no device as present, as one that starts: the
// arrivals of its first pass as the watcher are reported again (a table made afresh learns of
// them from those), each in its slot of before, whatever their order; a new device takes a slot
// that none of them had.
TEST(DeviceMap, DevicesForgottenOnAJoinAgainArriveAgainInTheirOwnSlots) {
    Recorder r;
    ASSERT_TRUE(r.map.OnDeviceArrived("a", 35));
    ASSERT_TRUE(r.map.OnDeviceArrived("b", 35));
    r.events.clear();
    r.map.ForgetPresence();
    EXPECT_TRUE(r.events.empty());
    for (const auto& [id, record] : r.map.GetDeviceMap()) {
        EXPECT_TRUE(record.deviceName.empty()) << id;
        EXPECT_EQ(record.state, DEVICE_ABSENT) << id;
    }
    ASSERT_TRUE(r.map.OnDeviceArrived("c", 35));
    ASSERT_TRUE(r.map.OnDeviceArrived("b", 35));
    ASSERT_TRUE(r.map.OnDeviceArrived("a", 35));
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].slotId, 3u);
    EXPECT_EQ(r.events[1].slotId, 2u);
    EXPECT_EQ(r.events[2].slotId, 1u);
    for (const SlotEvent& e : r.events) EXPECT_EQ(e.eventCode, VZ_EVENT_TOKEN_INSERTED);
}

TEST(DeviceMap, EleventhDeviceGetsNoSlot) {
    Recorder r;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.map.OnDeviceArrived("dev" + std::to_string(i), 35));
    EXPECT_FALSE(r.map.OnDeviceArrived("dev10", 35));
    EXPECT_EQ(r.events.size(), 10u);
    EXPECT_EQ(r.map.GetDeviceMap().size(), 10u);
    uint64_t id = 0;
    EXPECT_EQ(r.map.AllocateSlotId(&id), 5);
    // Once one leaves, the waiting kind of device can come in.
    r.map.OnDeviceRemoved("dev4");
    EXPECT_TRUE(r.map.OnDeviceArrived("dev10", 35));
    EXPECT_EQ(r.events.back().slotId, 5u);
}

TEST(DeviceMap, AllocateOnEmptyMapWritesNothingAndAnArrivalTakesSlotOne) {
    DeviceMap map;
    uint64_t id = 77;
    EXPECT_EQ(map.AllocateSlotId(&id), 1);
    EXPECT_EQ(id, 77u);
    std::vector<SlotEvent> events;
    map.SetEventSink([&events](const SlotEvent& e) {
        events.push_back(e);
        return true;
    });
    ASSERT_TRUE(map.OnDeviceArrived("00000001", 35));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].slotId, 1u);
    EXPECT_EQ(map.GetDeviceMap().count(1), 1u);
}

TEST(DeviceMap, UpdatesFromOtherProcessesSendNothing) {
    Recorder r;
    r.map.UpdateDevice("x", VZ_EVENT_TOKEN_INSERTED, 4, 35);
    auto m = r.map.GetDeviceMap();
    ASSERT_EQ(m.count(4), 1u);
    EXPECT_EQ(m[4].slotName, "VZ SLOT 4");
    EXPECT_EQ(m[4].deviceName, "x");
    r.map.UpdateDevice("x", VZ_EVENT_TOKEN_INSERTED, 5, 35);  // already placed
    EXPECT_EQ(r.map.GetDeviceMap().count(5), 0u);
    r.map.UpdateDevice("nobody", VZ_EVENT_TOKEN_REMOVED, 0, 0);
    r.map.UpdateDevice("y", VZ_EVENT_TOKEN_INSERTED, 11, 35);  // beyond the slot cap
    EXPECT_EQ(r.map.GetDeviceMap().count(11), 0u);
    r.map.UpdateDevice("x", VZ_EVENT_TOKEN_REMOVED, 0, 0);
    EXPECT_EQ(r.map.GetDeviceMap()[4].deviceName, "");
    EXPECT_TRUE(r.events.empty());
    // The same device arriving here later keeps the id another process gave it.
    r.map.UpdateDevice("z", VZ_EVENT_TOKEN_INSERTED, 3, 35);
    EXPECT_TRUE(r.map.OnDeviceArrived("z", 35));
    EXPECT_TRUE(r.events.empty());
}

TEST(DeviceMap, TakeoverReportsDevicesGoneMeanwhile) {
    Recorder r;
    r.map.UpdateDevice("kept", VZ_EVENT_TOKEN_INSERTED, 1, 35);
    r.map.UpdateDevice("pulled", VZ_EVENT_TOKEN_INSERTED, 2, 35);
    // The new watcher's first pass sees only "kept".
    EXPECT_TRUE(r.map.OnDeviceArrived("kept", 35));
    r.map.RemoveMissingReaders({"kept"});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].eventCode, VZ_EVENT_TOKEN_REMOVED);
    EXPECT_EQ(r.events[0].slotId, 2u);
    EXPECT_EQ(r.events[0].deviceName, "pulled");
}

// Readers arrive in name order with the kind their name gives; a name of no known kind and a
// reader already placed change nothing.
TEST(DeviceMap, ReadersArriveWithTheKindOfTheirName) {
    Recorder r;
    const std::map<std::string, uint32_t> readers = {
        {"JW Corvinlet7700 VAZO 01", 0}, {"JW Corvinlet7700 VOZ 0", 0},
        {"JW Corvinlet7700 VOZ HID 0", 0}, {"JW Otrel4102Mono A", 0},
        {"JW Otrel5105Mono B", 0},        {"Other Reader", 0},
    };
    r.map.OnReadersArrived(readers);
    struct {
        const char* name;
        uint32_t slot, kind;
    } expected[] = {
        {"JW Corvinlet7700 VAZO 01", 1, 35}, {"JW Corvinlet7700 VOZ 0", 2, 18},
        {"JW Corvinlet7700 VOZ HID 0", 3, 34}, {"JW Otrel4102Mono A", 4, 16},
        {"JW Otrel5105Mono B", 5, 13},
    };
    ASSERT_EQ(r.events.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(r.events[i].eventCode, VZ_EVENT_TOKEN_INSERTED) << i;
        EXPECT_EQ(r.events[i].deviceName, expected[i].name) << i;
        EXPECT_EQ(r.events[i].slotId, expected[i].slot) << i;
        EXPECT_EQ(r.events[i].kind, expected[i].kind) << i;
    }
    r.map.OnReadersArrived(readers);
    EXPECT_EQ(r.events.size(), std::size(expected)) << "placed readers arrive once";
}

// A removal by reader list frees every occupied slot whose device the list lacks, except the
// devices of kinds 4 and 6.
TEST(DeviceMap, MissingReadersAreRemovedButKindsFourAndSixStay) {
    struct Case {
        const char* name;
        uint8_t kind;
        bool listed, removed;
    } cases[] = {
        {"dev35", 35, false, true}, {"dev4", 4, false, false}, {"dev6", 6, false, false},
        {"dev18", 18, true, false},  {"dev13", 13, false, true}, {"dev2", 2, false, true},
    };
    Recorder r;
    std::set<std::string> listed;
    for (size_t i = 0; i < std::size(cases); ++i) {
        r.map.UpdateDevice(cases[i].name, VZ_EVENT_TOKEN_INSERTED, i + 1, cases[i].kind);
        if (cases[i].listed) listed.insert(cases[i].name);
    }
    r.map.RemoveMissingReaders(listed);
    const DeviceMap::Map map = r.map.GetDeviceMap();
    std::vector<std::string> removed;
    for (const SlotEvent& e : r.events) {
        EXPECT_EQ(e.eventCode, VZ_EVENT_TOKEN_REMOVED);
        removed.push_back(e.deviceName);
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(map.at(i + 1).deviceName.empty(), c.removed) << c.name;
        if (c.removed) expected.push_back(c.name);
    }
    EXPECT_EQ(removed, expected) << "one removal each, in slot order";
}

TEST(DeviceMap, KindTables) {
    struct {
        uint16_t vendor, product;
        uint8_t kind;
    } usb[] = {{0x1209, 0x0713, 35}, {0x1209, 0x0714, 18}, {0x1209, 0x0801, 1}, {0x1208, 0x0713, 0}, {0x1209, 0x9999, 0}};
    for (const auto& c : usb) EXPECT_EQ(DeviceMap::GetDeviceKind(c.vendor, c.product), c.kind);
    EXPECT_EQ(DeviceMap::GetReaderKind("JW Corvinlet7700 VOZ HID 0"), 34);
    EXPECT_EQ(DeviceMap::GetReaderKind("JW Corvinlet7700 VOZ 0"), 18);
    EXPECT_EQ(DeviceMap::GetReaderKind("Other"), 0);
}
