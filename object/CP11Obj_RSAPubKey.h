// Public key object (CKO_PUBLIC_KEY) for RSA and SM2 keys. RSA public operations run in
// software; SM2 encryption and verification run on the token.
#pragma once

#include "object/CP11AsymKeyObj.h"

class CP11Obj_RSAPubKey : public CP11AsymKeyObj {
public:
    CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex = kNoKeyIndex);

    CK_RV InitDefaultAttrs() override;
    // The RSA mechanisms run the public operation in software; SM2 encryption is the token's
    // (an MSE naming the key slot, then the PSO that depends on it).
    bool CiphersInProcess(CK_MECHANISM_TYPE mechanism) const override {
        return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509;
    }
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV CheckKeyItem() override;
    CK_RV CheckSM2Key() override;
    CK_RV CreateWriteKeyItem() override;
    CK_RV CreateWriteSM2Key() override { return WriteSM2Key(); }
    CK_BYTE GetContainerEntry() override;

    // Raw public operation of one block (a shorter input is taken with leading zeros); the
    // output gets the modulus length. False on failure.
    bool Encrypt_Pad_None(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    // PKCS#1 v1.5 type-2 encryption in software.
    bool Encrypt_Pad_PKCS(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV Verify_Pad_None(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data,
                          CK_ULONG dataLen);
    // Compares the signature with a type-1 block of the data (DigestInfo already included).
    CK_RV Verify_Pad_PKCS(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data,
                          CK_ULONG dataLen);
    // The data inside a checked type-1 block; a null output asks for its length.
    CK_RV VerifyRecover_Pad_PKCS(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out,
                                 CK_ULONG* outLen);
    // The recovered block without its leading zero bytes.
    CK_RV VerifyRecover_Pad_None(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out,
                                 CK_ULONG* outLen);
    CK_RV SM2Encrypt(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SM2Verify(const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV WriteSM2Key();

private:
    // Public operation of a modulus-length signature into `block`; false on failure.
    bool Recover(const CK_BYTE* sig, CK_ULONG sigLen, std::vector<CK_BYTE>* block);
    // value (the modulus's length) lies numerically below the loaded modulus.
    bool BelowModulus(const CK_BYTE* value);
};
