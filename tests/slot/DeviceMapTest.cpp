// Which slot a device gets, what leaving frees, and the events both produce.
#include <gtest/gtest.h>

#include <vector>

#include "slot/DeviceMap.h"

namespace {

struct Recorder {
    DeviceMap map;
    std::vector<SlotEvent> events;
    Recorder() {
        map.Seed();
        map.SetEventSink([this](const SlotEvent& e) { events.push_back(e); });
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
    map.SetEventSink([&events](const SlotEvent& e) { events.push_back(e); });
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
    r.map.RemoveUnseen({"kept"});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].eventCode, VZ_EVENT_TOKEN_REMOVED);
    EXPECT_EQ(r.events[0].slotId, 2u);
    EXPECT_EQ(r.events[0].deviceName, "pulled");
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
