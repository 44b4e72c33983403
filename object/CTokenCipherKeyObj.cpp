#include "object/CTokenCipherKeyObj.h"

#include "object/CSlotContext.h"
#include "token/CTokenBase.h"

CK_RV CTokenCipherKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = 16;
    return CKR_OK;
}

CTokenBase* CTokenCipherKeyObj::FindToken() const {
    CSlotContext* slot = GetSlot();
    return slot != nullptr ? slot->GetToken() : nullptr;
}

CK_RV CTokenCipherKeyObj::CheckLogin() const {
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    return !slot->IsUserLoggedIn() && IsPrivate() ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

CK_RV CTokenCipherKeyObj::CheckMechanism(CTokenBase* token, const Mechanisms& mechs,
                                         const CK_MECHANISM* mechanism,
                                         const CP11ObjAttr** value) const {
    if (!token->IsHWMechanism(mechs.ecb)) return CKR_MECHANISM_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (type != mechs.ecb && type != mechs.cbc && type != mechs.cbcPad) {
        return CKR_MECHANISM_INVALID;
    }
    if (type != mechs.ecb &&
        (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 16)) {
        return CKR_MECHANISM_INVALID;
    }
    const CP11ObjAttr* attr = GetAttr(CKA_VALUE);
    if (attr == nullptr || attr->Length() == 0) return CKR_TEMPLATE_INCOMPLETE;
    *value = attr;
    return CKR_OK;
}
