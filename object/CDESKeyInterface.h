// The block operations shared by the DES and triple-DES key objects. Lengths are whole blocks
// of 8 bytes; the CBC forms update the IV to the last ciphertext block.
#pragma once

#include "object/CSecretKeyObj.h"

class CDESKeyInterface : public CSecretKeyObj {
public:
    explicit CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}

    virtual CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
};
