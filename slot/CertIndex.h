// The two certificate index values a token keeps next to its certificates: the "3AEBAB25"
// table (ten 80-byte entries) and the "3AEBAB26" list (30-byte header plus three parts per
// entry). Each entry names a certificate by the position and length of its stored value.
// Values come from the token and may be malformed: every read is bounded by the value.
#pragma once

#include <cstdint>
#include <vector>

namespace CertIndex {

// Zeroes the first table entry naming the certificate; true when one did. Only entries that lie
// whole inside the value are looked at.
bool ClearTableEntry(std::vector<uint8_t>& table, uint16_t position, uint16_t length);
// Removes the first list entry naming the certificate; true when one was removed. The walk
// stops at a header or an entry that would run past the value.
bool RemoveListEntry(std::vector<uint8_t>& list, uint16_t position, uint16_t length);

}  // namespace CertIndex
