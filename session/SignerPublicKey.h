// The public key that belongs to a signing key, for the SM2 Z value.
#pragma once

#include "object/CP11ObjBase.h"
#include "runtime/pkcs11.h"

class CSlot;

// The signer's own public key of that key type on the slot, or null (see the .cpp).
const CP11ObjBase* FindSignerPublicKey(const CSlot* slot, const CP11ObjBase* signKey,
                                       CK_KEY_TYPE keyType);
