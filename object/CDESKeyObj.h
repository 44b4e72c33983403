// Single-DES secret key. Also the plain DES engine of the PIN cache and the token driver
// (SetKey with 8 raw bytes, then ecb_Encrypt / ecb_Decrypt).
#pragma once

#include "object/CDESKeyInterface.h"
#include "object/MbedCrypto.h"

class CDESKeyObj : public CDESKeyInterface {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // Loads 8 raw key bytes into both schedules.
    void SetKey(const CK_BYTE key[8]) { m_des.SetKey(key); }

    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;

private:
    CK_RV Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    MbedDes m_des;
};
