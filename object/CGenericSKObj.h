// Generic secret key: holds a value, runs no cipher.
#pragma once

#include "object/CSecretKeyObj.h"

class CGenericSKObj : public CSecretKeyObj {
public:
    explicit CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
        m_strTypeName = "General Secret Object";
    }

    CK_RV InitDefaultAttrs() override { return AddSecretKeyDefaults(CKK_GENERIC_SECRET, true); }
    // Only a null mechanism is accepted. Since the key runs no cipher, the call only checks that a
    // value is present.
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override {
        if (mechanism != nullptr) return CKR_ARGUMENTS_BAD;
        CK_RV rv;
        return KeyValue(1, &rv) != nullptr ? CKR_OK : rv;
    }
    // A key without a cipher has no block size, so every request fails.
    CK_RV GetBlockSize(const CK_MECHANISM*, CK_ULONG*) override { return CKR_GENERAL_ERROR; }
};
