// Objects of a slot: lookup, handles, key indexes and containers.
#include <cstring>
#include <set>

#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "object/CP11Obj_Container.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "slot/SlotHost.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

CObjectStore* CSlot::GetObjectStore() const { return GetStore(); }

// Visits objects in map order, and a visitor returning false ends the walk.
void CSlot::ForEachObject(const ObjectVisitor& visit) const {
    for (const auto& entry : m_objects.Map())
        if (!visit(entry.second)) return;
}

// Lists an object under its id, assigning one first if the id is 0: token objects get theirs from
// the store, session objects the next session handle. An id already listed gives
// CKR_GENERAL_ERROR; the object is then left unlisted, though its slot and possibly its id have
// been set.
CK_RV CSlot::_AddObjToList(CP11ObjBase* obj) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    // A classless object is refused and logged; nothing aborts.
    if (obj->GetAttr(CKA_CLASS) == nullptr) {
        HM_LOG_ERROR("object without a class not listed");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    obj->SetSlot(this);
    if (obj->GetObjId() == 0) {
        if (obj->IsOnToken()) {
            CStoreBase* store = GetStore();
            if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
            CK_RV rv = store->AssignObjectHandle(obj);
            if (rv != CKR_OK) return rv;
        } else {
            obj->SetObjId(m_objects.NextSessionHandle());
        }
    }
    HM_LOG_INFO("object id = %x\n", static_cast<unsigned>(obj->GetObjId()));
    if (!m_objects.Map().emplace(obj->GetObjId(), obj).second) return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// Raises the local mark to at least seen, tells the host that mark and takes the host's answer
// when it is higher. For example, a local mark of 10 and a shared mark of 15 store and return 15.
HandleMark CSlot::RaiseHandleMark(bool privateRange, const HandleMark& seen) {
    m_objects.RaiseHandleMark(privateRange, seen);
    HandleMark mark = m_objects.HandleMark(privateRange);
    if (m_host != nullptr) {
        // The user's other processes may hold handles this one never saw.
        const HandleMark shared = m_host->RaiseHandleMark(m_slotId, privateRange, mark);
        if (mark < shared) {
            mark = shared;
            m_objects.RaiseHandleMark(privateRange, mark);
        }
    }
    return mark;
}

HandleBook& CSlot::GetHandleBook() { return m_objects.Handles(); }

CK_RV CSlot::UpdateObject(CP11ObjBase* obj) {
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    return store->WriteObjectToArea(obj);
}

CK_RV CSlot::AttachArea(bool publicArea) {
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    return store->AttachArea(publicArea ? 1 : 0);
}

CK_RV CSlot::GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length, CK_BYTE* keyIndex) const {
    return m_keyGen.GetKeyIndexByModulus(modulus, length, keyIndex);
}

// RSA asks for a free index with kind 0, while SM2 passes its mechanism value.
CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE* keyIndex) const { return m_keyGen.GetFreeKeyIndex(0, keyIndex); }

CK_RV CSlot::GetFreeSM2KeyIndex(CK_BYTE* keyIndex) const {
    return m_keyGen.GetFreeKeyIndex(CKM_SM2_KEY_PAIR_GEN, keyIndex);
}

// The non-const overloads forward to the const ones, which do the search.
CP11Obj_Container* CSlot::GetContainer(CK_ULONG objId) {
    return static_cast<const CSlot*>(this)->GetContainer(objId);
}

CP11Obj_Container* CSlot::GetContainer(const std::string& name) {
    return static_cast<const CSlot*>(this)->GetContainer(name);
}

// A linear search over the listed objects returns the first object of class CKO_CONTAINER that is
// a CP11Obj_Container and whose FindEntry for objId is nonzero. It returns null when none matches.
CP11Obj_Container* CSlot::GetContainer(CK_ULONG objId) const {
    for (const auto& entry : m_objects.Map()) {
        CK_ULONG cls = 0;
        if (!SlotObjectFactory::AttrULong(entry.second, CKA_CLASS, &cls) || cls != CKO_CONTAINER) continue;
        auto* container = dynamic_cast<CP11Obj_Container*>(entry.second);
        if (container != nullptr && container->FindEntry(objId) != 0) return container;
    }
    return nullptr;
}
