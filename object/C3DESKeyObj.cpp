#include "object/C3DESKeyObj.h"

namespace {
constexpr CK_ULONG kBlock = 8;
constexpr CK_ULONG kKeyLen = 24;
}  // namespace

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    m_strTypeName = "3DES Object";
}

CK_RV C3DESKeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_DES3); }

CK_RV C3DESKeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    const CP11ObjAttr* value = KeyValue(kKeyLen, &rv);
    if (value == nullptr) return rv;
    m_des3.SetKey(value->Value());
    return CKR_OK;
}

CK_RV C3DESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = kBlock;
    return CKR_OK;
}

CK_RV C3DESKeyObj::Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    if (length % kBlock != 0) return CKR_DATA_LEN_RANGE;
    if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG off = 0; off < length; off += kBlock) {
        m_des3.EcbBlock(encrypt, in + off, out + off);
    }
    return CKR_OK;
}

CK_RV C3DESKeyObj::ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return Ecb(true, in, out, length);
}
CK_RV C3DESKeyObj::ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return Ecb(false, in, out, length);
}
CK_RV C3DESKeyObj::cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    return m_des3.Cbc(true, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
CK_RV C3DESKeyObj::cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    return m_des3.Cbc(false, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
