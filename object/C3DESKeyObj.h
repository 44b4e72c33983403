// Three-key triple-DES secret key (24-byte value).
#pragma once

#include "object/CDESKeyInterface.h"
#include "object/MbedCrypto.h"

class C3DESKeyObj : public CDESKeyInterface {
public:
    explicit C3DESKeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    void SetKey(const CK_BYTE key[24]) { m_des3.SetKey(key); }

    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;

private:
    CK_RV Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    MbedDes3 m_des3;
};
