// Common part of the secret keys whose cipher runs on the token (SSF33, SCB2): the key bytes
// stay in the object and go to the token with every block operation. The two ciphers differ
// only in the values of one row of a table (TokenCipherKind picks it).
#pragma once

#include "object/CSecretKeyObj.h"

class CTokenBase;

enum class TokenCipherKind { SSF33, SCB2 };

class CTokenCipherKeyObj : public CSecretKeyObj {
public:
    struct Mechanisms {
        CK_MECHANISM_TYPE ecb, cbc, cbcPad;
    };
    struct Params;

    ~CTokenCipherKeyObj() override;

    CK_RV InitDefaultAttrs() override;
    bool CiphersInProcess(CK_MECHANISM_TYPE) const override { return false; }
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // Without a slot or token these fail with CKR_DEVICE_REMOVED and leave the output alone.
    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV cbc_Encrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV cbc_Decrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

protected:
    CTokenCipherKeyObj(CK_SLOT_ID slotId, TokenCipherKind kind);

private:
    // The slot's token; null when the slot or the token is gone.
    CTokenBase* FindToken() const;
    // CKR_USER_NOT_LOGGED_IN for a private key while the user is not logged in.
    CK_RV CheckLogin() const;
    // The mechanism checks shared by both ciphers; *value gets the key value on success.
    CK_RV CheckMechanism(CTokenBase* token, const CK_MECHANISM* mechanism,
                         const CP11ObjAttr** value) const;
    // The token, once the slot, the token and the login allow the operation; else *rv says why.
    CTokenBase* TokenForOperation(CK_RV* rv) const;
    CK_RV Ecb(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt);
    CK_RV Cbc(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, bool encrypt);

    const Params& m_params;
    // Room for the longer key (SCB2); a cipher uses the first Params::keyLength bytes.
    CK_BYTE m_key[32] = {0};
};
