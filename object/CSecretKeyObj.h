// Abstract base of the secret-key objects: supplementary attributes and the shared default
// template (the class's key type filled in).
#pragma once

#include "object/CKeyObject.h"

class CSecretKeyObj : public CKeyObject {
public:
    explicit CSecretKeyObj(CK_SLOT_ID slotId);
    // Software ciphers on the key's value under every mechanism (one of another key kind is
    // refused before anything is sent); the token's own ciphers say otherwise.
    bool CiphersInProcess(CK_MECHANISM_TYPE) const override { return true; }

protected:
    // Adds the 23-attribute secret-key template with the class's key type; the generic secret
    // key derives but does not encrypt.
    CK_RV AddSecretKeyDefaults(CK_KEY_TYPE keyType, bool generic = false);
    // The CKA_VALUE attribute when it holds at least minLength bytes, else null; *rv gets
    // CKR_TEMPLATE_INCOMPLETE for a missing value and CKR_KEY_SIZE_RANGE for a short one.
    const CP11ObjAttr* KeyValue(CK_ULONG minLength, CK_RV* rv) const;
};
