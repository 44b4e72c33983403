/*
 * A single-DES key object. It loads its 8-byte CKA_VALUE into m_des and reports a block size by
 * mechanism; the cipher modes are inherited from CDESKeyInterface.
 */
#include "object/CDESKeyObj.h"

namespace {
constexpr CK_ULONG kKeyLen = 8;
}

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    m_strTypeName = "DES Object";
}

CK_RV CDESKeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_DES); }

// Only a null mechanism is refused here; unlike GetBlockSize, the mechanism type is not checked.
CK_RV CDESKeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    const CP11ObjAttr* value = KeyValue(kKeyLen, &rv);
    if (value == nullptr) return rv;
    m_des.SetKey(value->Value());
    return CKR_OK;
}

CK_RV CDESKeyObj::GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) {
    if (mechanism == nullptr || size == nullptr) return CKR_ARGUMENTS_BAD;
    // The ECB and CBC modes report 8. The OFB and CFB feedback modes report 1, so a caller sizes
    // their data by bytes. Any other mechanism gives CKR_MECHANISM_INVALID.
    switch (mechanism->mechanism) {
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
            *size = kBlockLen;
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
