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
    bool loaded = false;     // the area's bytes were read from the token (counter non-zero)

    // A record of `length` bytes now lies at `offset` of an area of `areaSize` bytes: its
    // extent is used (a sentinel at that offset takes the length), its bytes are cached and
    // pending, and the directory changed by gaining an entry.
    void NotePlaced(uint16_t offset, const uint8_t* block, uint16_t length, uint16_t areaSize);
    // The record of `length` bytes at `offset` left the directory: its bytes count free again
    // (never more than the area) and the sentinels stay.
    void NoteRemoved(uint16_t offset, uint16_t length, uint16_t areaSize);
};
