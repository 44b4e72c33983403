// The two certificate index values a token keeps next to its certificates: the "3AEBAB25"
// table (ten 80-byte entries) and the "3AEBAB26" list (30-byte header plus three parts per
// entry). Each entry names a certificate by the position and length of its stored value.
// Values come from the token and may be malformed: every read is bounded by the value.
// A certificate's deletion takes its entries out of both values in the same store operation;
// this unit finds the two index objects among the slot's objects and works out their new values.
#pragma once

#include <cstdint>
#include <vector>

#include "store/CStoreBase.h"
#include "store/CStoreOwner.h"

class CP11ObjBase;

namespace CertIndex {

// Where the certificate's value lies in the store (position and length, as the entries name
// it); false when the certificate has no stored value to place.
bool ValuePosition(CP11ObjBase* cert, uint16_t* position, uint16_t* length);
// The certificate's entries taken out of both index objects among the token objects, as new
// values for the store to write together with the certificate's deletion; nothing here changes
// an object.
std::vector<StoreValueRewrite> Rewrites(const CStoreOwner::ObjList& objs, uint16_t position, uint16_t length);

// Zeroes the first table entry naming the certificate; true when one did. Only entries that lie
// whole inside the value are looked at.
bool ClearTableEntry(std::vector<uint8_t>& table, uint16_t position, uint16_t length);
// Removes the first list entry naming the certificate; true when one was removed. The walk
// stops at a header or an entry that would run past the value.
bool RemoveListEntry(std::vector<uint8_t>& list, uint16_t position, uint16_t length);

}  // namespace CertIndex
