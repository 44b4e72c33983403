// Attribute access, and the search's public face.
#include "object/AttrUndo.h"
#include "object/CP11ObjAttr.h"
#include "runtime/MessageLogger.h"
#include "session/CSession.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// Private objects exist for a caller only after the user login.
bool Visible(CSlot* slot, const CP11ObjBase* obj) {
    return !obj->IsPrivate() || slot->IsUserLoggedIn();
}

}  // namespace

CK_RV CSession::FindObjectsInit(CSlot& slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return m_search.Init(Own(slot), tmpl, count);
}

CK_RV CSession::FindObjects(CSlot& slot, CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count) {
    return m_search.Next(Own(slot), handles, max, count);
}

CK_RV CSession::FindObjectsFinal() {
    m_search.End();
    return CKR_OK;
}

CK_RV CSession::GetAttributeValue(CSlot& own, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                  CK_ULONG count) {
    CSlot* slot = Own(own);
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(object);
    if (obj == nullptr || !Visible(slot, obj)) return CKR_OBJECT_HANDLE_INVALID;
    return obj->GetAttributeValue(tmpl, count);
}

CK_RV CSession::SetAttributeValue(CSlot& own, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                  CK_ULONG count) {
    CSlot* slot = Own(own);
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(object);
    if (obj == nullptr || !Visible(slot, obj)) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    if (obj->IsOnToken() && !IsReadWrite()) return CKR_SESSION_READ_ONLY;
    // The object changes in memory first, as the store writes it from there; a change the
    // store refuses is taken back, or this process would show it and its next write of the
    // object would store it.
    AttrUndo undo(*obj);
    CK_RV rv = obj->SetAttrs(tmpl, count, &undo);
    if (rv != CKR_OK || !obj->IsOnToken()) return rv;
    CStoreBase* store = slot->GetStore();
    rv = store != nullptr ? store->RewriteObject(obj) : CKR_TOKEN_NOT_PRESENT;
    if (rv != CKR_OK) {
        HM_LOG_ERROR("SetAttributeValue: the store refused the change: 0x%lx", rv);
        undo.Restore();
    }
    return rv;
}

CK_RV CSession::GetObjectBoolAttr(CSlot& own, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                  CK_BYTE* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    CSlot* slot = Own(own);
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(object);
    if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjAttr* attr = obj->GetAttr(type);
    if (attr == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (attr->Length() != 1 || attr->Value() == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    *out = attr->Value()[0];
    return CKR_OK;
}
