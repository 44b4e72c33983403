// Three-key triple-DES secret key (24-byte value).
#pragma once

#include "object/CDESKeyInterface.h"
#include "crypto/MbedCrypto.h"

// Supplies only the engine. The ECB and CBC entry points and their whole-block length checks come
// from CDESKeyInterface, which calls EngineBlock and EngineCbc below.
class C3DESKeyObj : public CDESKeyInterface {
public:
    explicit C3DESKeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // Loads 24 raw bytes straight into the schedule without touching the CKA_VALUE attribute.
    void SetKey(const CK_BYTE key[24]) { m_des3.SetKey(key); }

protected:
    void EngineBlock(bool encrypt, const CK_BYTE* in, CK_BYTE* out) override {
        m_des3.EcbBlock(encrypt, in, out);
    }
    int EngineCbc(bool encrypt, CK_ULONG length, CK_BYTE* iv, const CK_BYTE* in,
                  CK_BYTE* out) override {
        return m_des3.Cbc(encrypt, length, iv, in, out);
    }

private:
    MbedDes3 m_des3;
};
