// The block operations shared by the DES and triple-DES key objects. Lengths are whole blocks
// of 8 bytes; the CBC forms update the IV to the last ciphertext block. Each key supplies its
// engine.
#pragma once

#include "object/CSecretKeyObj.h"

class CDESKeyInterface : public CSecretKeyObj {
public:
    static constexpr CK_ULONG kBlockLen = 8;

    explicit CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}

    CK_RV ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
        return Ecb(true, in, out, length);
    }
    CK_RV ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
        return Ecb(false, in, out, length);
    }
    CK_RV cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
        return Cbc(true, in, out, length, iv);
    }
    CK_RV cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
        return Cbc(false, in, out, length, iv);
    }

protected:
    // The engine: one block, and a CBC run over whole blocks (0 on success).
    virtual void EngineBlock(bool encrypt, const CK_BYTE* in, CK_BYTE* out) = 0;
    virtual int EngineCbc(bool encrypt, CK_ULONG length, CK_BYTE* iv, const CK_BYTE* in,
                          CK_BYTE* out) = 0;

private:
    CK_RV Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV Cbc(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
};
