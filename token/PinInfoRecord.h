// PIN retry counters and the token's PIN flags, handed to applications unchanged through
// the auxiliary function list: a packed 12-byte record.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct PinInfoRecord {
    uint8_t bSOPinMaxRetries;
    uint8_t bSOPinCurCounter;
    uint8_t bUserPinMaxRetries;
    uint8_t bUserPinCurCounter;
    uint64_t flags;  // the token's CK_TOKEN_INFO flags
};
#pragma pack(pop)

static_assert(sizeof(PinInfoRecord) == 12, "PinInfoRecord layout");
static_assert(offsetof(PinInfoRecord, bUserPinCurCounter) == 3, "PinInfoRecord layout");
static_assert(offsetof(PinInfoRecord, flags) == 4, "PinInfoRecord layout");
