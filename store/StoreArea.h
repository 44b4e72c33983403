// This process's bookkeeping of one object area (public or private): where its records lie,
// what still has to reach the token, and the blocks it last read from the mirror.
#pragma once

#include <cstdint>

#include "store/ExtentMaps.h"

struct StoreArea {
    ExtentMap used;
    ExtentMap dirty;
    ExtentMap read;
    BlockCache blocks;
    uint64_t freeBytes = 0;
    bool dirDirty = false;
    bool dirGained = false;  // the pending directory lists a record the token's lacks
    bool loaded = false;  // the area's bytes were read from the token (counter non-zero)
};
