// The prompt app's PIN change as a C_SetPIN: the PKCS#11 layer, which owns sessions and
// C_SetPIN, gives it to every token a slot makes.
#pragma once

#include "runtime/pkcs11.h"

namespace PromptPinChanger {

// CKR_SESSION_EXISTS while the slot has a session; else a read-write session of its own,
// C_SetPIN from the configured old PIN to the new one, and the session closed again.
CK_RV Change(CK_SLOT_ID slotId, const CK_BYTE* newPin, CK_ULONG length);

// From now on every token a slot makes gets the change (before the slot layer starts).
void Install();

}  // namespace PromptPinChanger
