#include "slot/CSlot.h"

#include <cstring>
#include <set>

#include "object/CP11AsymKeyObj.h"
#include "object/CP11Obj_Container.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

CSlot::CSlot(CK_SLOT_ID slotId) : m_slotId(slotId) {}

CSlot::~CSlot() {
    for (auto& entry : m_objList) delete entry.second;
}

CObjectStore* CSlot::GetObjectStore() const { return m_pStore; }

void CSlot::ForEachObject(const ObjectVisitor& visit) const {
    for (const auto& entry : m_objList) {
        if (!visit(entry.second)) return;
    }
}

CP11ObjBase* CSlot::GetObject(CK_OBJECT_HANDLE handle) const {
    auto it = m_objList.find(handle);
    return it != m_objList.end() ? it->second : nullptr;
}

void CSlot::AddObject(CK_OBJECT_HANDLE handle, CP11ObjBase* obj) {
    auto it = m_objList.find(handle);
    if (it != m_objList.end()) {
        delete it->second;
        it->second = obj;
    } else {
        m_objList.emplace(handle, obj);
    }
}

CP11Obj_Container* CSlot::GetContainer(CK_ULONG objId) const {
    for (const auto& entry : m_objList) {
        const CP11ObjAttr* cls = entry.second->GetAttr(CKA_CLASS);
        if (cls == nullptr || cls->ULONGValue() != CKO_CONTAINER) continue;
        auto* container = dynamic_cast<CP11Obj_Container*>(entry.second);
        if (container != nullptr && container->FindEntry(objId) != 0) return container;
    }
    return nullptr;
}

namespace {

bool IsKeyOfType(const CP11ObjBase* obj, bool rsaOnly) {
    const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
    const CP11ObjAttr* type = obj->GetAttr(CKA_KEY_TYPE);
    if (cls == nullptr || type == nullptr) return false;
    if (cls->ULONGValue() != CKO_PUBLIC_KEY && cls->ULONGValue() != CKO_PRIVATE_KEY) return false;
    return type->ULONGValue() == CKK_RSA || (!rsaOnly && type->ULONGValue() == CKK_SM2);
}

}  // namespace

CK_RV CSlot::GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length,
                                  CK_BYTE* keyIndex) const {
    if (modulus == nullptr || length == 0 || keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
    for (const auto& entry : m_objList) {
        const CP11ObjBase* obj = entry.second;
        if (!obj->IsOnToken() || !IsKeyOfType(obj, false)) continue;
        const CP11ObjAttr* mod = obj->GetAttr(CKA_MODULUS);
        if (mod == nullptr || mod->Length() != length ||
            std::memcmp(mod->Value(), modulus, length) != 0) {
            continue;
        }
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key != nullptr && key->GetKeyIndex() != 0xFF) {
            *keyIndex = key->GetKeyIndex();
            return CKR_OK;
        }
    }
    return CKR_KEY_HANDLE_INVALID;
}

CK_RV CSlot::GetFreeKeyIndex(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE bound,
                             CK_BYTE* keyIndex) const {
    if (keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    std::set<CK_BYTE> used;
    for (const auto& entry : m_objList) {
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(entry.second);
        const CP11ObjAttr* type = entry.second->GetAttr(CKA_KEY_TYPE);
        if (key != nullptr && type != nullptr && type->ULONGValue() == keyType) {
            used.insert(key->GetKeyIndex());
        }
    }
    const CK_BYTE max = m_pToken->GetMaxKeyIndex(bound);
    for (CK_BYTE i = 0; i < max; ++i) {
        if (used.count(i) == 0) {
            *keyIndex = i;
            return CKR_OK;
        }
    }
    return CKR_DEVICE_MEMORY;
}

CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE* keyIndex) const {
    return GetFreeKeyIndex(CKK_RSA, 0, keyIndex);
}

CK_RV CSlot::GetFreeSM2KeyIndex(CK_BYTE* keyIndex) const {
    return GetFreeKeyIndex(CKK_SM2, CKM_SM2_KEY_PAIR_GEN, keyIndex);
}
