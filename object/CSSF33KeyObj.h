// SSF33 secret key (16 bytes); the cipher runs on the token.
#pragma once

#include "object/CTokenCipherKeyObj.h"
#include "runtime/pkcs11_vendor.h"

class CSSF33KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSSF33KeyObj(CK_SLOT_ID slotId);
    ~CSSF33KeyObj() override;

    CK_RV InitDefaultAttrs() override { return AddSecretKeyDefaults(CKK_SSF33); }
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;

    // Without a slot or token these fail with CKR_DEVICE_REMOVED and leave the output alone.
    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV cbc_Encrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV cbc_Decrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_RV Ecb(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt);
    CK_BYTE m_key[SSF33_KEY_LEN] = {0};
};
