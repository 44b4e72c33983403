// A slot event: what happened to a slot, as the monitor reports it and as processes send it to
// each other. The wire form is an explicit encoder/decoder; received bytes are validated first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "token/SlotEventCode.h"

// Slot ids run from 1 to this (the shared table and the store hold ten slots).
constexpr uint32_t kMaxSlotId = 10;
// Longest device name (the table's 270-byte field keeps its NUL).
constexpr size_t kMaxDeviceNameBytes = 269;
// One message frame holds 2048 bytes: 8 bytes of header, 18 of fixed event, the texts.
constexpr size_t kSlotEventMessageBytes = 2048;
constexpr size_t kMaxEventTextBytes = 2022;

struct SlotEvent {
    uint32_t slotId = 0;
    uint32_t eventCode = 0;
    uint32_t param = 0;
    uint32_t kind = 0;
    std::string deviceName;  // first text
    std::string slotName;    // second text
};

// Serialised event: u32 slotId, code, param, kind, then both texts NUL-terminated.
// Null buffer: only the length (18 + a + b).
uint32_t SerializeSlotEvent(const SlotEvent& event, uint8_t* buffer);
// Reads a serialised event of `length` bytes; false when a text is not NUL-terminated
// inside it or the fixed part does not fit.
bool DeserializeSlotEvent(SlotEvent* event, const uint8_t* bytes, size_t length);

// Builds the message (u32 code, u32 L, the serialised event) into a buffer of
// kSlotEventMessageBytes; returns the payload length L + 8, or 0 when the event is refused
// (slot id 0, code 0, texts over kMaxEventTextBytes together).
size_t BuildSlotEventMessage(const SlotEvent& event, uint8_t* buffer);
// Parses and validates a received payload: L within the payload, texts inside L, slot id
// 1..kMaxSlotId, a code other than 0 and equal to the header's, a device name of at most
// kMaxDeviceNameBytes.
bool ParseSlotEventMessage(const uint8_t* payload, size_t payloadLength, SlotEvent* event);
