// AES secret key (16, 24 or 32-byte value).
#pragma once

#include "object/CSecretKeyObj.h"
#include "crypto/MbedCrypto.h"

// Unlike the DES keys, it has its own ECB and CBC entry points. Each refuses to run until
// UpdateInternalKey or SetKey has set m_keyReady.
class CAESKeyObj : public CSecretKeyObj {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // Accepts only a 16-byte key.
    CK_RV SetKey(const CK_BYTE* key, CK_ULONG length);

    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_RV Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    MbedAes m_aes;
    // False until a key loads. A failed later load sets it back to false, so an earlier key stops
    // being usable.
    bool m_keyReady = false;
};
