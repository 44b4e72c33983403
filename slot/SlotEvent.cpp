#include "slot/SlotEvent.h"

#include <cstring>

namespace {

constexpr size_t kFixedBytes = 16;   // four u32 fields
constexpr size_t kHeaderBytes = 8;   // code and L in front of the event

void PutU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
uint32_t GetU32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Length of the NUL-terminated text at `at` inside [at, end), or -1 without a NUL.
long TextLength(const uint8_t* at, const uint8_t* end) {
    const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
    return nul == nullptr ? -1 : static_cast<const uint8_t*>(nul) - at;
}

}  // namespace

uint32_t SerializeSlotEvent(const SlotEvent& event, uint8_t* buffer) {
    const size_t a = event.deviceName.size();
    const size_t b = event.slotName.size();
    const uint32_t length = static_cast<uint32_t>(kFixedBytes + a + 1 + b + 1);
    if (buffer == nullptr) return length;
    std::memset(buffer, 0, length);
    PutU32(buffer, event.slotId);
    PutU32(buffer + 4, event.eventCode);
    PutU32(buffer + 8, event.param);
    PutU32(buffer + 12, event.kind);
    std::memcpy(buffer + kFixedBytes, event.deviceName.data(), a);
    std::memcpy(buffer + kFixedBytes + a + 1, event.slotName.data(), b);
    return length;
}

bool DeserializeSlotEvent(SlotEvent* event, const uint8_t* bytes, size_t length) {
    if (event == nullptr || bytes == nullptr || length < kFixedBytes + 2) return false;
    const uint8_t* end = bytes + length;
    const uint8_t* first = bytes + kFixedBytes;
    long a = TextLength(first, end);
    if (a < 0) return false;
    const uint8_t* second = first + a + 1;
    if (second >= end) return false;
    long b = TextLength(second, end);
    if (b < 0) return false;
    event->slotId = GetU32(bytes);
    event->eventCode = GetU32(bytes + 4);
    event->param = GetU32(bytes + 8);
    event->kind = GetU32(bytes + 12);
    event->deviceName.assign(reinterpret_cast<const char*>(first), static_cast<size_t>(a));
    event->slotName.assign(reinterpret_cast<const char*>(second), static_cast<size_t>(b));
    return true;
}

size_t BuildSlotEventMessage(const SlotEvent& event, uint8_t* buffer) {
    if (buffer == nullptr || event.slotId == 0 || event.eventCode == 0) return 0;
    if (event.deviceName.size() + event.slotName.size() > kMaxEventTextBytes) return 0;
    // A NUL inside a text would cut it on the other side; refuse rather than send a different
    // event.
    if (event.deviceName.find('\0') != std::string::npos ||
        event.slotName.find('\0') != std::string::npos)
        return 0;
    std::memset(buffer, 0, kSlotEventMessageBytes);
    const uint32_t length = SerializeSlotEvent(event, buffer + kHeaderBytes);
    PutU32(buffer, event.eventCode);
    PutU32(buffer + 4, length);
    return length + kHeaderBytes;
}

bool ParseSlotEventMessage(const uint8_t* payload, size_t payloadLength, SlotEvent* event) {
    if (payload == nullptr || event == nullptr || payloadLength < kHeaderBytes) return false;
    const uint32_t length = GetU32(payload + 4);
    if (length < kFixedBytes + 2 || length > payloadLength - kHeaderBytes) return false;
    SlotEvent parsed;
    if (!DeserializeSlotEvent(&parsed, payload + kHeaderBytes, length)) return false;
    if (parsed.slotId == 0 || parsed.slotId > kMaxSlotId) return false;
    // Any code but 0 is carried as it came: a code this module has no name for still reaches
    // the waiters (the slot ignores it).
    if (parsed.eventCode == 0) return false;
    if (parsed.eventCode != GetU32(payload)) return false;
    if (parsed.deviceName.size() > kMaxDeviceNameBytes) return false;
    *event = std::move(parsed);
    return true;
}
