// Common part of the secret keys whose cipher runs on the token (SSF33, SCB2): the key bytes
// stay in the object and go to the token with every block operation.
#pragma once

#include "object/CSecretKeyObj.h"

class CTokenBase;

class CTokenCipherKeyObj : public CSecretKeyObj {
public:
    struct Mechanisms {
        CK_MECHANISM_TYPE ecb, cbc, cbcPad;
    };

    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

protected:
    CTokenCipherKeyObj(CK_SLOT_ID slotId, const char* label) : CSecretKeyObj(slotId) {
        m_strTypeName = label;
    }
    // The slot's token; null when the slot or the token is gone.
    CTokenBase* FindToken() const;
    // CKR_USER_NOT_LOGGED_IN for a private key while the user is not logged in.
    CK_RV CheckLogin() const;
    // The mechanism checks shared by both ciphers; *value gets the key value on success.
    CK_RV CheckMechanism(CTokenBase* token, const Mechanisms& mechs, const CK_MECHANISM* mechanism,
                         const CP11ObjAttr** value) const;
};
