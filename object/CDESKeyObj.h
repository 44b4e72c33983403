// Single-DES secret key. Also the plain DES engine of the PIN cache and the token driver
// (SetKey with 8 raw bytes, then ecb_Encrypt / ecb_Decrypt).
#pragma once

#include "object/CDESKeyInterface.h"
#include "crypto/MbedCrypto.h"

class CDESKeyObj : public CDESKeyInterface {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // Loads 8 raw key bytes into both schedules.
    void SetKey(const CK_BYTE key[8]) { m_des.SetKey(key); }

protected:
    void EngineBlock(bool encrypt, const CK_BYTE* in, CK_BYTE* out) override {
        m_des.EcbBlock(encrypt, in, out);
    }
    int EngineCbc(bool encrypt, CK_ULONG length, CK_BYTE* iv, const CK_BYTE* in,
                  CK_BYTE* out) override {
        return m_des.Cbc(encrypt, length, iv, in, out);
    }

private:
    MbedDes m_des;
};
