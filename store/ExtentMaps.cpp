/*
 * Turns a directory of (offset, length) entries into an offset-ordered map of used extents with
 * zero-length sentinels at 0 and at the area size, then places new blocks in it by first fit.
 * Coalesce and NoteRange work on a separate map of pending ranges whose touching neighbours are
 * merged before writing.
 */
#include "store/ExtentMaps.h"

#include <vector>

namespace Extents {

DirScan ScanDirectory(const DirEntry* entries, size_t count, uint16_t areaSize) {
    DirScan scan;
    auto note = [&scan](uint16_t offset, uint16_t length) {
        auto it = scan.used.find(offset);
        if (it == scan.used.end()) {
            scan.used.emplace(offset, length);
        } else if (it->second < length) {
            it->second = length;
        }
    };
    std::vector<uint16_t> past;
    for (size_t i = 0; i < count; ++i) {
        const DirEntry& e = entries[i];
        if (e.length == 0) continue;
        // The sum is taken in 32 bits so that an offset near 65535 plus a length cannot wrap; an
        // entry starting at or past the area's end takes no bytes.
        if (static_cast<uint32_t>(e.offset) + e.length > areaSize) {
            ++scan.skipped;
            if (e.offset < areaSize) past.push_back(e.offset);
            continue;
        }
        scan.usedBytes += e.length;
        note(e.offset, e.length);
    }
    // An entry whose length runs past the area keeps its bytes up to the next listed block (or
    // the area's end) taken and counted: no record is placed over what it may hold. What it
    // claims past that takes nothing.
    for (const uint16_t offset : past) {
        // Example: with area 100 and entries (0,20), (60,10) and (40,200), the last entry is
        // capped at the next block at 60, so it takes 20 bytes and usedBytes becomes 50.
        auto next = scan.used.upper_bound(offset);
        const uint16_t end = next == scan.used.end() ? areaSize : next->first;
        const uint16_t length = static_cast<uint16_t>(end - offset);
        scan.usedBytes += length;
        note(offset, length);
    }
    AddSentinels(scan.used, areaSize);
    return scan;
}

uint64_t FreeBytes(uint16_t areaSize, uint64_t usedBytes) {
    return usedBytes >= areaSize ? 0 : areaSize - usedBytes;
}

bool FirstFit(const ExtentMap& used, uint16_t areaSize, uint16_t length, uint16_t* offset) {
    // The running end covers overlapping extents, so a gap is never measured from inside
    // another block.
    uint32_t end = 0;
    for (auto it = used.begin(); it != used.end(); ++it) {
        // Example: with extents (0,0), (0,10), (30,5) and (100,0), asking for length 20: end
        // reaches 10, the gap of 30-10 fits, and the offset given is 10.
        if (it->first >= end && it->first - end >= length && end + length <= areaSize) {
            *offset = static_cast<uint16_t>(end);
            return true;
        }
        uint32_t stop = static_cast<uint32_t>(it->first) + it->second;
        if (stop > end) end = stop;
    }
    // Checks the space after the last extent, which a map without the end sentinel needs.
    if (end <= areaSize && areaSize - end >= length) {
        *offset = static_cast<uint16_t>(end);
        return true;
    }
    return false;
}

void AddSentinels(ExtentMap& used, uint16_t areaSize) {
    used.emplace(0, 0);
    used.emplace(areaSize, 0);
}

uint64_t Coalesce(ExtentMap& ranges) {
    uint64_t total = 0;
    auto it = ranges.begin();
    while (it != ranges.end()) {
        if (it->second == 0) {
            it = ranges.erase(it);
            continue;
        }
        auto next = std::next(it);
        uint32_t end = static_cast<uint32_t>(it->first) + it->second;
        // Merging stops where the sum would pass 65535, the largest length an entry holds, and
        // such ranges stay separate.
        if (next != ranges.end() && next->second != 0 && end == next->first &&
            end + next->second <= 0xFFFF) {
            it->second = static_cast<uint16_t>(it->second + next->second);
            ranges.erase(next);
            continue;
        }
        // The zero-length successor is dropped and the current range examined again, so it can
        // still merge with the range after it.
        if (next != ranges.end() && next->second == 0) {
            ranges.erase(next);
            continue;
        }
        total += it->second;
        ++it;
    }
    return total;
}

void NoteRange(ExtentMap& ranges, uint16_t offset, uint16_t length) {
    auto it = ranges.find(offset);
    if (it == ranges.end()) {
        ranges.emplace(offset, length);
    } else if (it->second < length) {
        it->second = length;
    }
}

}  // namespace Extents
