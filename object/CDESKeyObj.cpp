#include "object/CDESKeyObj.h"

namespace {
constexpr CK_ULONG kBlock = 8;
}

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    m_strTypeName = "DES Object";
}

CK_RV CDESKeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_DES); }

CK_RV CDESKeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    const CP11ObjAttr* value = KeyValue(kBlock, &rv);
    if (value == nullptr) return rv;
    m_des.SetKey(value->Value());
    return CKR_OK;
}

CK_RV CDESKeyObj::GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) {
    if (mechanism == nullptr || size == nullptr) return CKR_ARGUMENTS_BAD;
    switch (mechanism->mechanism) {
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
            *size = kBlock;
            return CKR_OK;
        case CKM_DES_OFB64:
        case CKM_DES_OFB8:
        case CKM_DES_CFB64:
        case CKM_DES_CFB8:
            *size = 1;
            return CKR_OK;
        default:
            return CKR_MECHANISM_INVALID;
    }
}

CK_RV CDESKeyObj::Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    if (length % kBlock != 0) return CKR_DATA_LEN_RANGE;
    if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG off = 0; off < length; off += kBlock)
        m_des.EcbBlock(encrypt, in + off, out + off);
    return CKR_OK;
}

CK_RV CDESKeyObj::ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return Ecb(true, in, out, length);
}
CK_RV CDESKeyObj::ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return Ecb(false, in, out, length);
}
CK_RV CDESKeyObj::cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    return m_des.Cbc(true, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
CK_RV CDESKeyObj::cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    return m_des.Cbc(false, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
