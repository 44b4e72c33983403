// The slot event wire form and the checks a received event passes before it is used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/SlotEvent.h"

namespace {

// Fixed parameter 7 and kind 35, so round-trip checks can compare known values.
SlotEvent Event(uint32_t slot, uint32_t code, std::string dev = "abc", std::string name = "VZ SLOT 1") {
    SlotEvent e;
    e.slotId = slot;
    e.eventCode = code;
    e.param = 7;
    e.kind = 35;
    e.deviceName = std::move(dev);
    e.slotName = std::move(name);
    return e;
}

// Builds into a buffer of the largest message size, then trims it to the length the builder
// reports. A refused build (0) gives an empty vector.
std::vector<uint8_t> Message(const SlotEvent& e) {
    std::vector<uint8_t> buffer(kSlotEventMessageBytes);
    size_t n = BuildSlotEventMessage(e, buffer.data());
    buffer.resize(n);
    return buffer;
}

// Host byte order, the same way the test reads fields back with memcpy.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

}  // namespace

TEST(SlotEventCodec, MessageLayoutAndRoundTrip) {
    SlotEvent e = Event(1, VZ_EVENT_WRITE_BEGIN);
    std::vector<uint8_t> m = Message(e);
    ASSERT_EQ(m.size(), 38u);  // 8 + 18 + 3 + 9
    // The 8-byte header holds the code at offset 0 and the payload length at 4. The length is 30
    // here, because it counts every byte after the header. The texts begin at 24, each ending in
    // NUL: "abc" fills 24 to 27 and "VZ SLOT 1" fills 28 to 37.
    uint32_t code, length;
    std::memcpy(&code, m.data(), 4);
    std::memcpy(&length, m.data() + 4, 4);
    EXPECT_EQ(code, VZ_EVENT_WRITE_BEGIN);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data() + 24), 4), std::string("abc\0", 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data() + 28), 10), std::string("VZ SLOT 1\0", 10));

    SlotEvent back;
    ASSERT_TRUE(ParseSlotEventMessage(m.data(), m.size(), &back));
    EXPECT_EQ(back.slotId, 1u);
    EXPECT_EQ(back.eventCode, VZ_EVENT_WRITE_BEGIN);
    EXPECT_EQ(back.param, 7u);
    EXPECT_EQ(back.kind, 35u);
    EXPECT_EQ(back.deviceName, "abc");
    EXPECT_EQ(back.slotName, "VZ SLOT 1");
}

TEST(SlotEventCodec, SenderRefusesWhatCannotBeFramed) {
    std::vector<uint8_t> buffer(kSlotEventMessageBytes);
    // A return of 0 means refused. Slot 0, code 0, names too long to fit, and a device name with
    // an embedded NUL are all refused. The exact fit below gives the maximum: 24 fixed bytes +
    // 2001 + 23 = kSlotEventMessageBytes.
    EXPECT_EQ(BuildSlotEventMessage(Event(0, 1), buffer.data()), 0u);
    EXPECT_EQ(BuildSlotEventMessage(Event(1, 0), buffer.data()), 0u);
    EXPECT_EQ(BuildSlotEventMessage(Event(1, 1, std::string(2000, 'a'), std::string(23, 'b')), buffer.data()), 0u);
    EXPECT_EQ(BuildSlotEventMessage(Event(1, 1, std::string("a\0b", 3)), buffer.data()), 0u);
    // The largest event fills the buffer exactly.
    EXPECT_EQ(BuildSlotEventMessage(Event(1, 3, std::string(2000, 'a'), std::string(22, 'b')), buffer.data()),
              kSlotEventMessageBytes);
}

TEST(SlotEventCodec, ReceiverDropsMalformedEvents) {
    const std::vector<uint8_t> good = Message(Event(2, VZ_EVENT_OBJ_DELETE));
    struct Case {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&);
        size_t length;  // 0: the message's own
    };
    // Slot id is at offset 8 and a second copy of the code at 12. 5000 runs past the bytes given,
    // and 11 is short of the 16 fixed bytes from offset 8 to the texts. Filling from 24 with 'x'
    // leaves no NUL. Changing only offset 0 makes the two codes disagree. A length of 30 or 8 cuts
    // the buffer itself.
    const Case cases[] = {
        {"L beyond the payload", [](std::vector<uint8_t>& m) { PutU32(m, 4, 5000); }, 0},
        {"L below the fixed part", [](std::vector<uint8_t>& m) { PutU32(m, 4, 11); }, 0},
        {"payload cut short", [](std::vector<uint8_t>&) {}, 30},
        {"first text without NUL", [](std::vector<uint8_t>& m) { std::memset(m.data() + 24, 'x', m.size() - 24); }, 0},
        {"slot id 0", [](std::vector<uint8_t>& m) { PutU32(m, 8, 0); }, 0},
        {"slot id 11", [](std::vector<uint8_t>& m) { PutU32(m, 8, 11); }, 0},
        {"code 0", [](std::vector<uint8_t>& m) { PutU32(m, 0, 0); PutU32(m, 12, 0); }, 0},
        {"codes disagree", [](std::vector<uint8_t>& m) { PutU32(m, 0, 5); }, 0},
        {"header only", [](std::vector<uint8_t>&) {}, 8},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy of the good message.
        std::vector<uint8_t> m = good;
        c.spoil(m);
        SlotEvent e;
        EXPECT_FALSE(ParseSlotEventMessage(m.data(), c.length ? c.length : m.size(), &e)) << c.what;
    }
    SlotEvent e;
    EXPECT_FALSE(ParseSlotEventMessage(nullptr, 100, &e));
}

TEST(SlotEventCodec, DeviceNameLimit) {
    // The limit is exact: a name of kMaxDeviceNameBytes characters parses and one more does not.
    std::vector<uint8_t> ok = Message(Event(1, 1, std::string(kMaxDeviceNameBytes, 'd')));
    std::vector<uint8_t> over = Message(Event(1, 1, std::string(kMaxDeviceNameBytes + 1, 'd')));
    SlotEvent e;
    EXPECT_TRUE(ParseSlotEventMessage(ok.data(), ok.size(), &e));
    EXPECT_FALSE(ParseSlotEventMessage(over.data(), over.size(), &e));
}

// Codes this module has no name for travel as they came, with their parameter and texts.
TEST(SlotEventCodec, CodesWithoutANameAreCarriedUnchanged) {
    // Values around byte boundaries, with the top bit set, and all ones. The parse must return all
    // 32 bits untouched along with the other fields.
    for (uint32_t code : {10u, 255u, 275u, 0x80000001u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> m = Message(Event(3, code));
        SlotEvent e;
        ASSERT_TRUE(ParseSlotEventMessage(m.data(), m.size(), &e)) << code;
        EXPECT_EQ(e.eventCode, code);
        EXPECT_EQ(e.slotId, 3u);
        EXPECT_EQ(e.param, 7u);
        EXPECT_EQ(e.deviceName, "abc");
    }
}
