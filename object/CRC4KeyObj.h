// RC4 secret key. The key stream of an operation lives in the operation (a CRC4Stream that the
// session gets from NewStream), never in the shared key object, so two sessions using one key,
// or a call retried after CKR_BUFFER_TOO_SMALL, each see the right stream.
#pragma once

#include "object/CSecretKeyObj.h"
#include "crypto/MbedCrypto.h"

using CRC4Stream = MbedArc4;

class CRC4KeyObj : public CSecretKeyObj {
public:
    explicit CRC4KeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    // Any mechanism type is accepted; sets the key up from the whole value.
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    void SetKey(const CK_BYTE* key, CK_ULONG length) { m_setup.SetKey(key, length); }
    // A fresh key stream from the last key setup.
    CRC4Stream NewStream() const { return m_setup; }
    // Encryption and decryption alike; continues the given stream.
    static CK_RV Crypt(CRC4Stream& stream, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);

private:
    CRC4Stream m_setup;
};
