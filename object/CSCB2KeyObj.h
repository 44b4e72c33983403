// SCB2 secret key (32 bytes, or 16 bytes taken with 16 zero bytes); the cipher runs on the
// token.
#pragma once

#include "object/CTokenCipherKeyObj.h"
#include "runtime/pkcs11_vendor.h"

class CSCB2KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSCB2KeyObj(CK_SLOT_ID slotId);
    ~CSCB2KeyObj() override;

    CK_RV InitDefaultAttrs() override { return AddSecretKeyDefaults(CKK_SCB2); }
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;

    // Without a slot or token these fail with CKR_DEVICE_REMOVED and leave the output alone.
    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV cbc_Encrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV cbc_Decrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_BYTE m_key[SCB2_KEY_LEN] = {0};
};
