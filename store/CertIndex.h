// The two labelled data objects that index the token's certificates: the "3AEBAB25" table (ten
// 80-byte entries) and the "3AEBAB26" list (30-byte header plus three parts per entry). Each
// entry names a certificate by the position and length of its stored value in the public area.
// Values come from the token and may be malformed: every read is bounded by the value. Their
// formats live here alone; a certificate's deletion asks this unit what leaves the two values:
// the slot's deletion as rewrites done in the same store operation, a container's deletion by
// rewriting them at once.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/pkcs11.h"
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
std::vector<StoreValueRewrite> Rewrites(const CStoreOwner::ObjList& objs, uint16_t position,
                                        uint16_t length);
// A container's deletion: clears the references to the certificate value at
// `position`/`length` and rewrites each changed index object's record through `store` at once.
// Here only a table entry still marked in use (first byte not zero) counts.
void ClearReferences(CStoreOwner* owner, CStoreBase* store, CK_ULONG position, CK_ULONG length);

// Zeroes the first table entry naming the certificate (with inUseOnly, the first such entry
// whose first byte is not zero); true when one was. Only whole entries are looked at.
bool ClearTableEntry(std::vector<uint8_t>& table, uint16_t position, uint16_t length,
                     bool inUseOnly = false);
// Removes the first list entry naming the certificate; true when one was removed. The walk
// stops at a header or an entry that would run past the value.
bool RemoveListEntry(std::vector<uint8_t>& list, uint16_t position, uint16_t length);

}  // namespace CertIndex
