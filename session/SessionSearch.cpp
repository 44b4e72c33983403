// Object search.
#include "session/SessionSearch.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "object/CP11ObjAttr.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"

namespace {

// The search template as the search keeps it. A CK_ULONG attribute given with 4 bytes (the
// signing API does so) is widened to the 8 bytes that objects created in this process hold;
// token-loaded 4-byte values match either way. An equal repeat is kept once.
class SearchTemplate {
public:
    SearchTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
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
        m_conflicting = CP11ObjBase::HasConflictingRepeat(m_attrs.data(), count);
        std::set<CK_ATTRIBUTE_TYPE> seen;
        m_attrs.erase(std::remove_if(m_attrs.begin(), m_attrs.end(),
                                     [&](const CK_ATTRIBUTE& a) { return !seen.insert(a.type).second; }),
                      m_attrs.end());
    }
    // One type asked for with two values: no object could match.
    bool Conflicting() const { return m_conflicting; }
    const CK_ATTRIBUTE* data() const { return m_attrs.empty() ? nullptr : m_attrs.data(); }
    CK_ULONG size() const { return m_attrs.size(); }

private:
    std::vector<CK_ATTRIBUTE> m_attrs;
    std::vector<CK_ULONG> m_wide;
    bool m_conflicting = false;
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

CK_RV SessionSearch::Init(CSlot* slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    End();
    if (m_flags.bits != 0 && (m_flags.bits & OperationFlags::DATA) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    // A template entry the search cannot hold refuses the search: going on with the entries
    // before it would hand out objects the caller did not ask for. No search stays active.
    SearchTemplate search(tmpl, count);
    if (search.Conflicting()) return CKR_TEMPLATE_INCONSISTENT;
    if (search.size() != 0) {  // an empty template matches every object
        const CK_RV refused = m_tmpl.ResetAttrs(search.data(), search.size());
        if (refused != CKR_OK) {
            m_tmpl.ClearAttrs();
            return refused;
        }
    }
    CK_RV rv = slot->CheckUpdate();
    if (rv != CKR_OK) return rv;
    for (const auto& entry : slot->GetObjList()) m_handles.push_back(entry.first);
    m_taken.insert(m_handles.begin(), m_handles.end());
    m_cursor = 0;
    m_flags.bits |= OperationFlags::FIND;
    return CKR_OK;
}

CK_RV SessionSearch::Next(CSlot* slot, CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count) {
    if ((m_flags.bits & OperationFlags::FIND) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    if (count == nullptr || (handles == nullptr && max != 0)) return CKR_ARGUMENTS_BAD;
    *count = 0;
    if (max == 0) return CKR_OK;
    handles[0] = 0;
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = slot->CheckUpdate();
    if (rv != CKR_OK) return rv;
    if (!slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    const bool namesClass = m_tmpl.GetAttr(CKA_CLASS) != nullptr;
    while (*count < max) {
        if (m_cursor == m_handles.size()) {
            // A handle that named no object any more may have been the handle of an object
            // listed under a new one since (a reload of another thread's write, a block another
            // shared state changed): the objects listed since are searched too, or such an
            // object would be missing from the search though it never left the token.
            if (!m_lost) break;
            m_lost = false;
            for (const auto& entry : slot->GetObjList())
                if (m_taken.insert(entry.first).second) m_handles.push_back(entry.first);
            if (m_cursor == m_handles.size()) break;
        }
        const CK_OBJECT_HANDLE h = m_handles[m_cursor++];
        const CP11ObjBase* obj = slot->GetObject(h);
        if (obj == nullptr) {
            m_lost = true;
            continue;
        }
        if (!Visible(slot, obj) || !obj->Match(m_tmpl)) continue;
        if (!namesClass && FoundOnlyByClass(obj)) continue;
        handles[(*count)++] = h;
    }
    HM_LOG_INFO("Found Object number: %d", static_cast<int>(*count));
    return CKR_OK;
}

void SessionSearch::End() {
    m_handles.clear();
    m_taken.clear();
    m_lost = false;
    m_cursor = 0;
    m_tmpl.ClearAttrs();
    m_flags.Clear(OperationFlags::FIND);
}
