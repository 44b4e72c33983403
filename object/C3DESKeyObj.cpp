/*
 * Builds the triple-DES schedule from the object's CKA_VALUE and reports the 8-byte block. The ECB
 * and CBC work runs in CDESKeyInterface through this class's engine hooks.
 */
#include "object/C3DESKeyObj.h"

namespace {
constexpr CK_ULONG kKeyLen = 24;
}  // namespace

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
    m_strTypeName = "3DES Object";
}

CK_RV C3DESKeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_DES3); }

CK_RV C3DESKeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    // Only a null mechanism is refused; its type is not checked. When KeyValue gives no attribute,
    // its rv is passed on and m_des3 is left as it was.
    const CP11ObjAttr* value = KeyValue(kKeyLen, &rv);
    if (value == nullptr) return rv;
    m_des3.SetKey(value->Value());
    return CKR_OK;
}

CK_RV C3DESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = kBlockLen;
    return CKR_OK;
}
