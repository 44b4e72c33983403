// The secret-key class of each key type: one table for every maker of secret-key objects, so
// a key a call can put on the token is one every process can build again from its block.
#pragma once

#include <memory>

#include "object/CSecretKeyObj.h"

// A new secret-key object of the key type for the slot id, without defaults or slot; null for a
// key type without a class.
std::unique_ptr<CSecretKeyObj> NewSecretKeyObj(CK_SLOT_ID slotId, CK_KEY_TYPE type);
