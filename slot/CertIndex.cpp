/*
 * Edits the two raw index values in place, with every read bounded by the vector's size. A table
 * entry is a fixed 80-byte slot whose position and length sit at offsets 4 and 6. A list entry is
 * a 30-byte header that gives position and length at offsets 20 and 22 and three part sizes at 24,
 * 26 and 28, with those parts following it.
 */
#include "slot/CertIndex.h"

#include <cstring>

namespace {

constexpr size_t kTableEntry = 80;
constexpr size_t kTableEntries = 10;
constexpr size_t kListHeader = 30;

// Reads in host byte order through memcpy, so an odd offset into the vector needs no alignment.
uint16_t U16(const uint8_t* at) {
    uint16_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

}  // namespace

bool CertIndex::ClearTableEntry(std::vector<uint8_t>& table, uint16_t position, uint16_t length) {
    for (size_t i = 0; i < kTableEntries; ++i) {
        const size_t at = i * kTableEntry;
        if (at + kTableEntry > table.size()) break;
        if (U16(&table[at + 4]) == position && U16(&table[at + 6]) == length) {
            std::memset(&table[at], 0, kTableEntry);
            return true;
        }
    }
    return false;
}

bool CertIndex::RemoveListEntry(std::vector<uint8_t>& list, uint16_t position, uint16_t length) {
    size_t at = 0;
    while (at + kListHeader <= list.size()) {
        const uint8_t* header = &list[at];
        // An entry spans its header plus its three parts; for example, part sizes 10, 0 and 5 give
        // a 45-byte entry, and the next header starts 45 bytes on.
        const size_t size = kListHeader + size_t{U16(header + 24)} + U16(header + 26) + U16(header + 28);
        if (size > list.size() - at) return false;
        if (U16(header + 20) == position && U16(header + 22) == length) {
            list.erase(list.begin() + static_cast<long>(at), list.begin() + static_cast<long>(at + size));
            return true;
        }
        at += size;
    }
    return false;
}
