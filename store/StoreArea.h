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
    // The blocks this process's objects were last taken from, kept where the view moved past
    // them before a load took the change in (a write's check or a login read the mirror): the
    // load compares with these, so a record rewritten at the place of the one an object was
    // taken from is never taken for unchanged.
    BlockCache taken;
    bool takenKept = false;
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
    // What the objects were taken from: the kept blocks, else the view's.
    const BlockCache& TakenFrom() const { return takenKept ? taken : blocks; }
    // A load took the view in.
    void TookIn() {
        taken.clear();
        takenKept = false;
    }
};
