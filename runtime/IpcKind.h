// The two kinds of System V object the module makes at its keys. The kernel keeps them apart: a
// semaphore set and a shared-memory segment may have one key each, so another user's object of
// the other kind at a key takes nothing from the user (IpcKeyRecord keeps each key's kind).
#pragma once

#include <cstdint>

enum class IpcKind : uint8_t {
    kSemaphoreSet = 1,
    kSegment = 2,
};

// A set of kinds, as the bits of IpcKind.
using IpcKinds = uint8_t;
constexpr IpcKinds kEitherIpcKind = 3;
constexpr IpcKinds KindsOf(IpcKind kind) { return static_cast<IpcKinds>(kind); }
