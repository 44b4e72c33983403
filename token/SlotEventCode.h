// The codes of the slot events: what happened to a slot's token, its objects and its PIN. One
// declaration for every layer that sends or reads them (the store sends the write and object
// codes through its owner, the slot sends and dispatches the rest).
#pragma once

#include <cstdint>

enum SlotEventCode : uint32_t {
    VZ_EVENT_TOKEN_INSERTED = 1,
    VZ_EVENT_TOKEN_REMOVED = 2,
    VZ_EVENT_OBJ_CREATE = 3,
    VZ_EVENT_OBJ_DELETE = 4,
    VZ_EVENT_OBJ_UPDATE = 5,
    VZ_EVENT_PIN_CHANGED = 6,
    VZ_EVENT_PIN_BLOCKED = 7,
    VZ_EVENT_TOKEN_NAME = 8,
    VZ_EVENT_READ_BEGIN = 256,
    VZ_EVENT_READ_END = 257,
    VZ_EVENT_READ_ERR = 258,
    VZ_EVENT_WRITE_BEGIN = 259,
    VZ_EVENT_WRITE_END = 260,
    VZ_EVENT_WRITE_ERR = 261,
    VZ_EVENT_GEN_KEYPAIR_BEGIN = 262,
    VZ_EVENT_GEN_KEYPAIR_END = 263,
    VZ_EVENT_GEN_KEYPAIR_ERR = 264,
    VZ_EVENT_TOKEN_LOWINIT_BEGIN = 265,
    VZ_EVENT_TOKEN_LOWINIT_END = 266,
    VZ_EVENT_TOKEN_LOWINIT_ERR = 267,
    VZ_EVENT_TOKEN_INIT_BEGIN = 268,
    VZ_EVENT_TOKEN_INIT_END = 269,
    VZ_EVENT_TOKEN_INIT_ERR = 270,
};

// Codes carried without a name of their own.
constexpr uint32_t kSlotEventCode9 = 9;
constexpr uint32_t kSlotEventLowInitBegin2 = 274;
