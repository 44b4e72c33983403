// The store's per-area space bookkeeping: used extents from a directory, first-fit placement
// and the merging of pending ranges before they are written to the token.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/SecureBytes.h"
#include "store/StoreLayout.h"

using ExtentMap = std::map<uint16_t, uint16_t>;  // offset -> length
// Blocks hold private values: every copy is wiped when it goes.
using BlockCache = std::map<uint32_t, SecureBytes>;

namespace Extents {

// Result of reading a directory against its area.
struct DirScan {
    ExtentMap used;         // in-use entries inside the area, plus the two sentinels
    uint64_t usedBytes = 0;
    int skipped = 0;        // entries that leave the area (counted as used, never placed)
};

// Builds the used map of `count` entries for an area of `areaSize` bytes. An entry past the
// area is skipped (counted in `skipped`); its bytes up to the next listed block (or the area's
// end) stay used and count as used bytes; for two entries at one offset the larger length is
// kept. The sentinels (0,0) and (areaSize,0) are added where missing.
DirScan ScanDirectory(const DirEntry* entries, size_t count, uint16_t areaSize);

// Free bytes of an area: never below zero.
uint64_t FreeBytes(uint16_t areaSize, uint64_t usedBytes);

// First gap of at least `length` bytes between neighbouring used extents, never past
// `areaSize`. False when none fits.
bool FirstFit(const ExtentMap& used, uint16_t areaSize, uint16_t length, uint16_t* offset);

// Puts the sentinels back where missing.
void AddSentinels(ExtentMap& used, uint16_t areaSize);

// Merges touching ranges in place (zero-length ones dropped); returns the bytes covered.
uint64_t Coalesce(ExtentMap& ranges);

// Notes a pending range; an offset noted twice keeps the larger length.
void NoteRange(ExtentMap& ranges, uint16_t offset, uint16_t length);

}  // namespace Extents
