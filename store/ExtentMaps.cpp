#include "store/ExtentMaps.h"

namespace Extents {

DirScan ScanDirectory(const DirEntry* entries, size_t count, uint16_t areaSize) {
    DirScan scan;
    for (size_t i = 0; i < count; ++i) {
        const DirEntry& e = entries[i];
        if (e.length == 0) continue;
        scan.usedBytes += e.length;
        if (static_cast<uint32_t>(e.offset) + e.length > areaSize) {
            ++scan.skipped;
            // What lies of it inside the area stays taken: no record is placed over it.
            if (e.offset < areaSize) {
                const uint16_t inside = static_cast<uint16_t>(areaSize - e.offset);
                auto it = scan.used.find(e.offset);
                if (it == scan.used.end())
                    scan.used.emplace(e.offset, inside);
                else if (it->second < inside)
                    it->second = inside;
            }
            continue;
        }
        auto it = scan.used.find(e.offset);
        if (it == scan.used.end()) {
            scan.used.emplace(e.offset, e.length);
        } else if (it->second < e.length) {
            it->second = e.length;
        }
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
        if (it->first >= end && it->first - end >= length && end + length <= areaSize) {
            *offset = static_cast<uint16_t>(end);
            return true;
        }
        uint32_t stop = static_cast<uint32_t>(it->first) + it->second;
        if (stop > end) end = stop;
    }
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
        if (next != ranges.end() && next->second != 0 && end == next->first &&
            end + next->second <= 0xFFFF) {
            it->second = static_cast<uint16_t>(it->second + next->second);
            ranges.erase(next);
            continue;
        }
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
