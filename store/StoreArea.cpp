/*
 * Keeps one area's bookkeeping in step with placements and removals, adjusting freeBytes, the used
 * extents, the block cache and the directory flags.
 */
#include "store/StoreArea.h"

void StoreArea::NotePlaced(uint16_t offset, const uint8_t* block, uint16_t length,
                           uint16_t areaSize) {
    blocks[offset] = SecureBytes(block, block + length);
    freeBytes -= length;
    auto at = used.find(offset);
    // A zero-length sentinel at the offset takes the length, unless it is the end sentinel at
    // areaSize.
    if (at != used.end() && at->second == 0 && offset != areaSize)
        at->second = length;
    else
        used.emplace(offset, length);
    Extents::NoteRange(dirty, offset, length);
    dirDirty = true;
    dirGained = true;
}

void StoreArea::NoteRemoved(uint16_t offset, uint16_t length, uint16_t areaSize) {
    used.erase(offset);
    freeBytes += length;
    if (freeBytes > areaSize) freeBytes = areaSize;
    blocks.erase(offset);
    dirDirty = true;
    Extents::AddSentinels(used, areaSize);
}
