#include "object/TokenKeyUse.h"

#include "object/CObjectStore.h"
#include "object/CP11AsymKeyObj.h"
#include "object/CSlotContext.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenBase.h"

TokenKeyUse::TokenKeyUse(CP11AsymKeyObj& key, CTokenBase* token) {
    if (token == nullptr) {
        m_rv = CKR_DEVICE_REMOVED;
        return;
    }
    // A token that cannot be locked fails its commands itself, the check's read first.
    if (token->Lock() == CKR_OK) m_locked = token;
    const CP11ObjAttr* half = key.GetAttr(CKA_MODULUS);
    const CP11ObjAttr* type = key.GetAttr(CKA_KEY_TYPE);
    const KeyHalfKind kind =
        type != nullptr && type->ULONGValue() == CKK_SM2 ? KeyHalfKind::Sm2 : KeyHalfKind::Rsa;
    // An object without its public half names no key the token can confirm.
    m_rv = token->ConfirmKey(kind, key.GetKeyIndex(), half != nullptr ? half->Value() : nullptr,
                             half != nullptr ? half->Length() : 0);
    // The commands of this use go under the claim the check ran under, or not at all.
    if (Pinned()) m_pin.Pin(token);
    if (m_rv != CKR_KEY_HANDLE_INVALID) return;
    HM_LOG_WARN("key index %u holds another key than the object's: the objects follow the token",
                static_cast<unsigned>(key.GetKeyIndex()));
    CSlotContext* slot = key.GetSlot();
    CObjectStore* store = slot != nullptr ? slot->GetObjectStore() : nullptr;
    if (store != nullptr) store->FollowToken();
}

bool TokenKeyUse::MayRunAgain() const {
    if (!Pinned() || !m_locked->PinnedClaimLost() || m_locked->PinnedUseCommitted()) return false;
    HM_LOG_WARN("the claim of the interface a key check ran under went before the key was used: "
                "checked again on the new claim");
    return true;
}

TokenKeyUse::~TokenKeyUse() {
    // The pin goes before the token lock that keeps its claim.
    m_pin.Release();
    if (m_locked != nullptr) m_locked->Unlock();
}
