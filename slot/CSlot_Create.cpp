// Creating objects in a slot from a template (C_CreateObject, key import); the objects
// themselves come from the slot's object factory.
#include <cstring>
#include <memory>

#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

namespace {

const char kLabelTable25[] = "3AEBAB25";
const char kLabelList26[] = "3AEBAB26";

using ObjPtr = std::unique_ptr<CP11ObjBase>;

bool TemplateBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{};
    if (!CP11ObjBase::FindAttrInTemplate(tmpl, count, type, &a) || a.pValue == nullptr || a.ulValueLen < 1)
        return false;
    return *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
}

// What a template costs on the token, as compared with its free memory: each attribute counts
// 24 bytes (type, pointer and length) besides its value.
constexpr CK_ULONG kAttributeCost = 24;
CK_ULONG TemplateSize(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_ULONG size = count * kAttributeCost;
    for (CK_ULONG i = 0; i < count; ++i) size += tmpl[i].ulValueLen;
    return size;
}

// The label starts with the reserved text and its NUL; what follows does not matter (the store
// files such an object in the same fixed entry).
bool IsLabelled(const CP11ObjBase* obj, const char* label) {
    const CP11ObjAttr* a = obj->GetAttr(CKA_LABEL);
    const size_t n = std::strlen(label) + 1;  // with its NUL
    return a != nullptr && a->Length() >= n && std::memcmp(a->Value(), label, n) == 0;
}

}  // namespace

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                          const SlotSessionRef* session) {
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    if (handle == nullptr || (tmpl == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    // The checks below read the first entry and the object keeps the last: {CKA_TOKEN false,
    // CKA_TOKEN true} would pass a read-only session's check and still end on the token.
    if (CP11ObjBase::HasConflictingRepeat(tmpl, count)) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG cls = 0;
    if (!SlotObjectFactory::TemplateULong(tmpl, count, CKA_CLASS, &cls)) return CKR_TEMPLATE_INCONSISTENT;
    const bool onToken = TemplateBool(tmpl, count, CKA_TOKEN);
    if (session != nullptr && !session->readWrite && onToken) return CKR_SESSION_READ_ONLY;
    // Decided on the object as it will be: a key whose template leaves CKA_PRIVATE out is
    // private by its default, and a public session could neither use nor destroy it.
    const bool isPrivate = m_factory.WillBePrivate(cls, tmpl, count);
    if (!IsUserLoggedIn() && isPrivate) return CKR_USER_NOT_LOGGED_IN;
    if (onToken) {
        // The store's own count: the PIN state the token would be asked for plays no part.
        CK_ULONG room = 0;
        if (store->GetFreeMemory(isPrivate, &room) != CKR_OK) return CKR_DEVICE_ERROR;
        if (TemplateSize(tmpl, count) > room) return CKR_DEVICE_MEMORY;
    }
    *handle = 0;
    CP11ObjBase* raw = nullptr;
    CK_RV rv = m_factory.CreateOfClass(cls, tmpl, count, &raw);
    ObjPtr obj(raw);
    if (rv != CKR_OK) return rv;
    if (!obj->IsOnToken()) {
        if (session != nullptr) obj->SetSessionHandle(session->handle);
        if (_AddObjToList(obj.get()) != CKR_OK) return CKR_GENERAL_ERROR;
        *handle = obj.release()->GetObjId();
        return CKR_OK;
    }
    return StoreNewTokenObject(std::move(obj), cls, handle);
}

CK_RV CSlot::StoreNewTokenObject(std::unique_ptr<CP11ObjBase> obj, CK_ULONG cls, CK_OBJECT_HANDLE* handle) {
    CStoreBase* store = GetStore();
    if (obj->GetAttr(CKA_CLASS) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    obj->SetSlot(this);
    const bool labelled = cls == CKO_DATA && (IsLabelled(obj.get(), kLabelTable25) ||
                                              IsLabelled(obj.get(), kLabelList26));
    // The store gives the object its id within its write and lists it once it is on the token.
    CK_RV rv = labelled ? store->CreateLabelledDataObject(obj.get()) : store->CreateObject(obj.get());
    if (rv != CKR_OK) {
        // A key the write put into a key slot before it failed does not stay there.
        m_factory.WipeUnusedSm2KeySlot(obj.get());
        return rv;
    }
    CP11ObjBase* raw = obj.release();  // the list owns it now
    const CK_OBJECT_HANDLE h = raw->GetObjId();
    *handle = h;
    if (cls == CKO_CERTIFICATE) {
        rv = store->WriteNewObject(h);
        if (rv != CKR_OK) {
            // A certificate that could not be announced is taken off the token again.
            *handle = 0;
            if (store->DeleteObject(raw) == CKR_OK) {
                m_objects.Map().erase(h);
                delete raw;
            }
            return rv;
        }
    }
    return CKR_OK;
}
