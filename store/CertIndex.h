// The two labelled data objects that index the token's certificates: "3AEBAB25" (10 records
// of 80 bytes) and "3AEBAB26" (variable records), each naming a certificate by the position
// and length of its value in the public area. Their formats are theirs alone; the store only
// asks them to let go of a certificate it deletes.
#pragma once

#include "runtime/pkcs11.h"

class CStoreBase;
class CStoreOwner;

namespace CertIndex {

// Clears the references to the certificate value at `position`/`length` (zeroes a whole
// "3AEBAB25" record, cuts a "3AEBAB26" one out) and rewrites each changed object's record
// through `store`. Walks stop at the end of a value.
void ClearReferences(CStoreOwner* owner, CStoreBase* store, CK_ULONG position, CK_ULONG length);

}  // namespace CertIndex
