// Private key object (CKO_PRIVATE_KEY) for RSA and SM2 keys. A token key lives in a key slot
// of the token and every operation with it runs there; a session key keeps its components in
// the RSA context and works in software (RSA only).
#pragma once

#include "runtime/SecureBytes.h"

#include "object/CP11AsymKeyObj.h"

class CTokenBase;

class CP11Obj_RSAPrvKey : public CP11AsymKeyObj {
public:
    CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex = kNoKeyIndex);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV CheckKeyItem() override;
    CK_RV CheckSM2Key() override;
    CK_RV CreateWriteKeyItem() override;
    CK_RV CreateWriteSM2Key() override;
    void DropSentKey() override;
    CK_BYTE GetContainerEntry() override;

    // Component setters read the attribute's big-endian bytes into the context.
    bool SetPrivateExponent(const CP11ObjAttr* attr) { return SetPart(RsaPart::D, attr); }
    bool SetPrime1(const CP11ObjAttr* attr) { return SetPart(RsaPart::P, attr); }
    bool SetPrime2(const CP11ObjAttr* attr) { return SetPart(RsaPart::Q, attr); }
    bool SetExponent1(const CP11ObjAttr* attr) { return SetPart(RsaPart::DP, attr); }
    bool SetExponent2(const CP11ObjAttr* attr) { return SetPart(RsaPart::DQ, attr); }
    bool SetCoefficient(const CP11ObjAttr* attr) { return SetPart(RsaPart::QP, attr); }
    bool GetPrivateExponent(std::vector<CK_BYTE>* out) const { return GetPart(RsaPart::D, out); }
    bool GetPrime1(std::vector<CK_BYTE>* out) const { return GetPart(RsaPart::P, out); }
    bool GetPrime2(std::vector<CK_BYTE>* out) const { return GetPart(RsaPart::Q, out); }
    bool GetExponent1(std::vector<CK_BYTE>* out) const { return GetPart(RsaPart::DP, out); }
    bool GetExponent2(std::vector<CK_BYTE>* out) const { return GetPart(RsaPart::DQ, out); }
    bool GetCoefficient(std::vector<CK_BYTE>* out) const { return GetPart(RsaPart::QP, out); }

    // PKCS#1 v1.5 signature. wholeMessage: the data is the whole message (token hashes it).
    // tokenResult, when given, receives the token's answer to a signature it made or refused.
    bool Sign_Pad_PKCS(const CK_MECHANISM* mechanism, const CK_BYTE* data, CK_ULONG dataLen,
                       CK_BYTE* sig, CK_ULONG* sigLen, bool wholeMessage,
                       CK_RV* tokenResult = nullptr);
    // Raw private operation of the data taken with leading zeros to the modulus length.
    // tokenResult, as for Sign_Pad_PKCS: the token's answer (or the key check's refusal).
    bool Sign_Pad_None(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen,
                       CK_RV* tokenResult = nullptr);
    bool Decrypt_Pad_None(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen,
                          CK_RV* tokenResult = nullptr);
    bool Decrypt_Pad_PKCS(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen,
                          CK_RV* tokenResult = nullptr);
    bool Sign_SHA_PKCS(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen);
    CK_RV SM2Decrypt(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    // Recognises a DigestInfo (or a bare MD5+SHA-1 / SHA-1 / MD5 hash) by length and prefix.
    static CK_RV ParseDigestInfo(const CK_BYTE* data, CK_ULONG dataLen,
                                 CK_MECHANISM_TYPE* mechanism, CK_ULONG* hashOffset);

private:
    bool SetPart(RsaPart part, const CP11ObjAttr* attr);
    bool GetPart(RsaPart part, std::vector<CK_BYTE>* out) const;
    // Loads every component from the attributes; CKR_GENERAL_ERROR when one is missing.
    CK_RV LoadPrivateContext();
    // Software private operation of a block of exactly the modulus length.
    bool SoftwarePrivate(const CK_BYTE* block, CK_BYTE* out, CK_ULONG* outLen);
    // The token's raw private operation with the key, its key slot checked first.
    CK_RV TokenRawCipher(CTokenBase* token, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                         CK_ULONG* outLen, CK_RV* tokenResult);
};
