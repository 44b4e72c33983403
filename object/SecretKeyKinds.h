// The secret-key class of each key type: one table for every maker of secret-key objects, so
// a key a call can put on the token is one every process can build again from its block.
#pragma once

#include <memory>

#include "object/CSecretKeyObj.h"

// A new secret-key object of the key type for the slot id, without defaults or slot; null for a
// key type without a class.
std::unique_ptr<CSecretKeyObj> NewSecretKeyObj(CK_SLOT_ID slotId, CK_KEY_TYPE type);

// Whether a value of that many bytes makes a key of the type, as its cipher keys with it: AES
// 16, 24 or 32, DES 8, DES3 24, RC2 1 to 128, RC4 1 to 256, SSF33 16, SCB2 32 (or its 16-byte
// half); a generic secret, which only holds its value, any. A call that makes a key checks it
// before anything is stored; a block stored earlier loads whatever its length. A key type
// without a class is refused where its object is made (NewSecretKeyObj), so it passes here.
bool SecretKeyValueFits(CK_KEY_TYPE type, CK_ULONG length);
