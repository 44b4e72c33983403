// Object search and attribute access.
#include <cstring>
#include <vector>

#include "object/CP11ObjAttr.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "session/CSession.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// A CK_ULONG attribute given with 4 bytes (the signing API does so) is widened to the 8 bytes
// that objects created in this process hold; token-loaded 4-byte values match either way.
class WidenedTemplate {
public:
    WidenedTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
        if (tmpl == nullptr) return;
        m_attrs.assign(tmpl, tmpl + count);
        m_wide.resize(count);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& a = m_attrs[i];
            if (a.pValue == nullptr || a.ulValueLen != 4 || !CP11ObjAttr::IsULongType(a.type)) {
                continue;
            }
            uint32_t narrow;
            std::memcpy(&narrow, a.pValue, sizeof(narrow));
            m_wide[i] = narrow;
            a.pValue = &m_wide[i];
            a.ulValueLen = sizeof(CK_ULONG);
        }
    }
    const CK_ATTRIBUTE* data() const { return m_attrs.empty() ? nullptr : m_attrs.data(); }
    CK_ULONG size() const { return m_attrs.size(); }

private:
    std::vector<CK_ATTRIBUTE> m_attrs;
    std::vector<CK_ULONG> m_wide;
};

// Private objects exist for a caller only after the user login.
bool Visible(CSlot* slot, const CP11ObjBase* obj) {
    return !obj->IsPrivate() || slot->IsUserLoggedIn();
}

bool FoundOnlyByClass(const CP11ObjBase* obj) {
    const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
    if (cls == nullptr) return false;
    const CK_ULONG value = cls->ULONGValue();
    return value == CKO_CONTAINER || value == CKO_MECHANISM;
}

}  // namespace

CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    FindObjectsFinal();
    if (m_flags != 0 && (m_flags & OP_DATA) == 0) return CKR_OPERATION_ACTIVE;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    WidenedTemplate widened(tmpl, count);
    m_searchTmpl.ResetAttrs(widened.data(), widened.size());
    CK_RV rv = slot->CheckUpdate();
    if (rv != CKR_OK) return rv;
    for (const auto& entry : slot->GetObjList()) m_searchHandles.push_back(entry.first);
    m_searchCursor = 0;
    m_flags |= OP_FIND;
    return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count) {
    if ((m_flags & OP_FIND) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    if (count == nullptr || (handles == nullptr && max != 0)) return CKR_ARGUMENTS_BAD;
    *count = 0;
    if (max == 0) return CKR_OK;
    handles[0] = 0;
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = slot->CheckUpdate();
    if (rv != CKR_OK) return rv;
    if (!slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    const bool namesClass = m_searchTmpl.GetAttr(CKA_CLASS) != nullptr;
    while (m_searchCursor < m_searchHandles.size() && *count < max) {
        const CK_OBJECT_HANDLE h = m_searchHandles[m_searchCursor++];
        const CP11ObjBase* obj = slot->GetObject(h);  // gone since the search began: skipped
        if (obj == nullptr || !Visible(slot, obj) || !obj->Match(m_searchTmpl)) continue;
        if (!namesClass && FoundOnlyByClass(obj)) continue;
        handles[(*count)++] = h;
    }
    HM_LOG_INFO("Found Object number: %d", static_cast<int>(*count));
    return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
    m_searchHandles.clear();
    m_searchCursor = 0;
    m_searchTmpl.ClearAttrs();
    m_flags &= ~static_cast<CK_ULONG>(OP_FIND);
    return CKR_OK;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(object);
    if (obj == nullptr || !Visible(slot, obj)) return CKR_OBJECT_HANDLE_INVALID;
    return obj->GetAttributeValue(tmpl, count);
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(object);
    if (obj == nullptr || !Visible(slot, obj)) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    if (obj->IsOnToken() && !IsReadWrite()) return CKR_SESSION_READ_ONLY;
    CK_RV rv = obj->SetAttrs(tmpl, count);
    if (rv != CKR_OK || !obj->IsOnToken()) return rv;
    rv = slot->UpdateObject(obj);
    if (rv != CKR_OK) return rv;
    CStoreBase* store = slot->GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_PRESENT;
    rv = store->FlushToToken(0);
    if (rv != CKR_OK) HM_LOG_ERROR("SetAttributeValue: writing the store back failed: 0x%lx", rv);
    return rv;
}

CK_RV CSession::GetObjectBoolAttr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_BYTE* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(object);
    if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjAttr* attr = obj->GetAttr(type);
    if (attr == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (attr->Length() != 1 || attr->Value() == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    *out = attr->Value()[0];
    return CKR_OK;
}
