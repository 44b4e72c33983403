// The public key that belongs to a signing key, for the SM2 Z value.
#include <cstring>

#include "crypto/SM2Z.h"
#include "object/CP11AsymKeyObj.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "session/CSession.h"
#include "session/SignerPublicKey.h"
#include "slot/CSlot.h"

namespace {

bool SameBytes(const CP11ObjBase* a, const CP11ObjBase* b, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* x = a->GetAttr(type);
    const CP11ObjAttr* y = b->GetAttr(type);
    return x != nullptr && y != nullptr && x->Length() != 0 && x->Length() == y->Length() &&
           std::memcmp(x->Value(), y->Value(), x->Length()) == 0;
}

bool SameKeyIndex(const CP11ObjBase* a, const CP11ObjBase* b) {
    auto* x = dynamic_cast<const CP11AsymKeyObj*>(a);
    auto* y = dynamic_cast<const CP11AsymKeyObj*>(b);
    return x != nullptr && y != nullptr && x->IsOnToken() && y->IsOnToken() &&
           x->GetKeyIndex() != CP11AsymKeyObj::kNoKeyIndex && x->GetKeyIndex() == y->GetKeyIndex();
}

bool IsPublicKeyOf(const CP11ObjBase* obj, CK_KEY_TYPE keyType) {
    const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
    const CP11ObjAttr* type = obj->GetAttr(CKA_KEY_TYPE);
    return cls != nullptr && type != nullptr && cls->ULONGValue() == CKO_PUBLIC_KEY &&
           type->ULONGValue() == keyType;
}

}  // namespace

// The signer's own public key: the one with the signer's point when the signer keeps it in
// CKA_MODULUS (an imported pair's halves even sit in different token key slots); for a signer
// without it, same token key index, else same CKA_ID, else same container.
// Never another pair's key: its point would give a Z that makes the signature unverifiable.
const CP11ObjBase* FindSignerPublicKey(const CSlot* slot, const CP11ObjBase* signKey,
                                       CK_KEY_TYPE keyType) {
    if (slot == nullptr) return nullptr;
    const CP11ObjBase* byIndex = nullptr;
    const CP11ObjBase* byId = nullptr;
    const CP11ObjBase* byContainer = nullptr;
    const CP11ObjBase* byPoint = nullptr;
    if (signKey == nullptr) return nullptr;
    slot->ForEachObject([&](const CP11ObjBase* obj) {
        if (obj == nullptr || !IsPublicKeyOf(obj, keyType)) return true;
        if (byPoint == nullptr && SameBytes(obj, signKey, CKA_MODULUS)) byPoint = obj;
        if (byIndex == nullptr && SameKeyIndex(obj, signKey)) byIndex = obj;
        if (byId == nullptr && SameBytes(obj, signKey, CKA_ID)) byId = obj;
        if (byContainer == nullptr && SameBytes(obj, signKey, CKA_CONTAINER_NAME)) {
            byContainer = obj;
        }
        return true;
    });
    // A signer that knows its point accepts no other: a key of the same index, id or container
    // with another point belongs to another pair.
    const CP11ObjAttr* point = signKey->GetAttr(CKA_MODULUS);
    if (point != nullptr && point->Length() != 0) return byPoint;
    return byIndex ? byIndex : byId ? byId : byContainer;
}

bool CSession::FindPublicKey(CK_BYTE* buffer, CK_ULONG* length, CK_KEY_TYPE keyType) {
    if (length == nullptr) return false;
    CSlot* slot = GetSlot();
    const CP11ObjBase* signKey = slot != nullptr ? slot->GetObject(m_sign.KeyHandle()) : nullptr;
    const CP11ObjBase* pub = FindSignerPublicKey(slot, signKey, keyType);
    if (pub == nullptr) return true;  // nothing found: the length stays as it was
    const CP11ObjAttr* value = pub->GetAttr(CKA_MODULUS);
    if (value == nullptr) {
        HM_LOG_ERROR("Not find publick key.");
        return false;
    }
    if (buffer != nullptr) {
        if (*length < value->Length()) return false;
        std::memcpy(buffer, value->Value(), value->Length());
    }
    *length = value->Length();
    return true;
}

CK_RV CSession::ComputeSM2Z(const CK_BYTE* publicKey, CK_ULONG publicKeyLen, const CK_BYTE* userId,
                            CK_ULONG userIdLen, CK_BYTE* z, CK_ULONG* zLen) {
    return ::ComputeSM2Z(publicKey, publicKeyLen, userId, userIdLen, z, zLen);
}
