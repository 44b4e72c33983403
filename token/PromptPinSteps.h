// The external prompt app's two PIN steps. Checking a PIN for the app is a login on the slot,
// and changing it is a C_SetPIN on a session: both need what only the layers above the token
// have, so those layers install the steps on every token a slot makes (the slot the verifier,
// the PKCS#11 layer the changer). A token without them cannot check or change a PIN for the app.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/pkcs11.h"

struct PromptPinSteps {
    // Logs the user in on the slot with the PIN; *state: the state word of the next prompt.
    // A function object: the slot binds the manager that made it.
    using Verifier = std::function<CK_RV(CK_SLOT_ID slotId, const CK_BYTE* pin, CK_ULONG length,
                                         uint32_t* state)>;
    // Sets the new user PIN through a read-write session of the slot.
    using Changer = CK_RV (*)(CK_SLOT_ID slotId, const CK_BYTE* newPin, CK_ULONG length);

    Verifier verifier;
    Changer changer = nullptr;
};
