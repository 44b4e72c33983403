// The prompt app's PIN check as a login on the slot: the slot gives it to every token it makes,
// so a PIN typed into the prompt app logs the slot in like C_Login does.
#pragma once

#include <cstdint>

#include "runtime/pkcs11.h"

class CTokenBase;
class SlotHost;

namespace PromptPinVerifier {

// Finds the slot among the host's, logs the user in with the PIN and maps the result to the state word of the
// next prompt (tries left, or the 2048-2051 words of CPromptAppLauncher).
CK_RV Verify(const SlotHost* host, CK_SLOT_ID slotId, const CK_BYTE* pin, CK_ULONG length, uint32_t* state);

// Installs the check bound to the host (null: every slot id is unknown).
void InstallOn(CTokenBase* token, const SlotHost* host);

}  // namespace PromptPinVerifier
