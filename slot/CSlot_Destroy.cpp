// Destroying objects of a slot: one object (with the certificate index clean-up), the objects
// sharing a key identifier, and the identifier log.
#include <cstring>
#include <vector>

#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "slot/CSlot.h"
#include "store/CertIndex.h"
#include "slot/SlotEventGuard.h"
#include "store/CStoreBase.h"

namespace {

// A missing attribute, a null value and a zero length all give an empty vector, so an absent
// CKA_ID and an empty one compare equal.
std::vector<CK_BYTE> AttrBytes(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* a = obj->GetAttr(type);
    if (a == nullptr || a->Value() == nullptr || a->Length() == 0) return {};
    return std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length());
}

// Deletes one listed object: from the store when it is a token object, then from the list,
// announcing the deletion.
CK_RV DeleteListed(CStoreBase* store, SlotObjectList& objects, CK_SLOT_ID slotId, CP11ObjBase* obj) {
    // Session objects skip the store and are only taken off the list.
    if (obj->IsOnToken()) {
        if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
        CK_RV rv = store->DeleteObject(obj);
        if (rv != CKR_OK) return rv;
    }
    // The handle is read before the object is freed, and the event guard is built only after the
    // store deletion has succeeded.
    const CK_OBJECT_HANDLE handle = obj->GetObjId();
    SlotEventGuard guard(slotId, VZ_EVENT_OBJ_DELETE, handle, "", "", 0);
    HM_LOG_INFO("m_objs num = %d", static_cast<int>(objects.Map().size()));
    objects.Map().erase(handle);
    delete obj;
    HM_LOG_INFO("DELETE pObj");
    return CKR_OK;
}

}  // namespace

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, const SlotSessionRef* session) {
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    ObjList& objs = m_objects.Map();
    auto it = objs.find(handle);
    bool deletedOnToken = false;
    // A handle that is not listed but is recorded as a deleted private object, while no user is
    // logged in, reports CKR_SESSION_READ_ONLY or CKR_USER_NOT_LOGGED_IN rather than an invalid
    // handle.
    if (it == objs.end() && m_objects.WasDeletedPrivate(handle, &deletedOnToken) && !IsUserLoggedIn()) {
        if (session != nullptr && deletedOnToken && !session->readWrite) return CKR_SESSION_READ_ONLY;
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (it == objs.end()) return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjBase* obj = it->second;
    // A null entry is purged from the map and treated as an unknown handle.
    if (obj == nullptr) {
        objs.erase(it);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // The read-only check comes before the login check, so a private token object in a read-only
    // public session reports CKR_SESSION_READ_ONLY.
    if (session != nullptr && obj->IsOnToken() && !session->readWrite) return CKR_SESSION_READ_ONLY;
    if (obj->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // Session objects are erased and freed directly; no store call and no event guard is involved.
    if (!obj->IsOnToken()) {
        objs.erase(it);
        delete obj;
        return CKR_OK;
    }
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // Certificates are recognised by their type name string.
    const bool isCert = obj->GetTypeName() == "Certificate Object";
    uint16_t position = 0, length = 0;
    // When the certificate value's position cannot be found, nothing is deleted and
    // CKR_GENERAL_ERROR is returned.
    if (isCert && !CertIndex::ValuePosition(obj, &position, &length)) return CKR_GENERAL_ERROR;
    // The index entries leave in the same store operation as the certificate: one flush, and
    // a failure keeps both.
    const std::vector<StoreValueRewrite> rewrites =
        isCert ? CertIndex::Rewrites(objs, position, length) : std::vector<StoreValueRewrite>{};
    CK_RV rv = rewrites.empty() ? store->DeleteObject(obj) : store->DeleteObjectWithRewrites(obj, rewrites);
    if (rv != CKR_OK) return rv;
    SlotEventGuard guard(m_slotId, VZ_EVENT_OBJ_DELETE, handle, "", "", 0);
    HM_LOG_INFO("m_objs num = %d", static_cast<int>(objs.size()));
    objs.erase(handle);
    delete obj;
    return CKR_OK;
}

// Deletes every listed object whose CKA_ID equals the referenced object's, including the reference
// itself, except handles in keep; a reference without an identifier deletes nothing.
CK_RV CSlot::DelExchangeKey(CK_OBJECT_HANDLE handle, const std::set<CK_OBJECT_HANDLE>& keep) {
    MessageLoggerFuncInOut trace("CSlot_DelExchangeKey");
    CP11ObjBase* ref = GetObject(handle);
    if (ref == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    const std::vector<CK_BYTE> id = AttrBytes(ref, CKA_ID);
    if (id.empty()) return CKR_OK;
    HM_LOG_HEX("ckid  bin:", id.data(), id.size());
    // Collected first: deleting changes the map being walked.
    std::vector<CP11ObjBase*> doomed;
    for (const auto& entry : m_objects.Map()) {
        if (entry.second == nullptr || keep.count(entry.first) != 0) continue;
        if (AttrBytes(entry.second, CKA_ID) == id) doomed.push_back(entry.second);
    }
    CK_RV rv = CKR_OK;
    // Deletion stops at the first failure, and the objects deleted before it stay deleted.
    for (CP11ObjBase* obj : doomed) {
        rv = DeleteListed(GetStore(), m_objects, m_slotId, obj);
        if (rv != CKR_OK) break;
    }
    return rv;
}

// The stem is the template's CKA_ID without its last two bytes; with a template ID of 01 02 03 0A
// 0B the stem is 01 02 03, and an object with ID 01 02 03 0C 0D is kept while one with ID 04 05 06
// is deleted.
CK_RV CSlot::DelOldObjs(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    MessageLoggerFuncInOut trace("DelOldObjs");
    std::vector<CK_BYTE> stem;
    CK_ATTRIBUTE a{};
    // Without a CKA_ID of at least two bytes the stem is empty, so only objects whose trimmed
    // identifier is all zero bytes survive.
    if (CP11ObjBase::FindAttrInTemplate(tmpl, count, CKA_ID, &a) && a.pValue != nullptr && a.ulValueLen >= 2) {
        const auto* p = static_cast<const CK_BYTE*>(a.pValue);
        stem.assign(p, p + a.ulValueLen - 2);
    }
    std::vector<CP11ObjBase*> doomed;
    for (const auto& entry : m_objects.Map()) {
        if (entry.second == nullptr) continue;
        std::vector<CK_BYTE> id = AttrBytes(entry.second, CKA_ID);
        // Identifiers without a stem cannot be judged and stay.
        if (id.size() < 2) continue;
        id.resize(id.size() - 2);
        std::vector<CK_BYTE> ref = stem;
        // The stem is zero-padded to the trimmed identifier's length and only that many bytes are
        // compared, so an object ID of 01 0A 0B (trimmed to 01) matches the stem 01 02 03 and is
        // kept.
        ref.resize(id.size() > ref.size() ? id.size() : ref.size(), 0);
        if (std::memcmp(id.data(), ref.data(), id.size()) != 0) doomed.push_back(entry.second);
    }
    CK_RV rv = CKR_OK;
    for (CP11ObjBase* obj : doomed) {
        rv = DeleteListed(GetStore(), m_objects, m_slotId, obj);
        if (rv != CKR_OK) break;
    }
    return rv;
}

// Logs each object's CKA_ID, cut to its first 100 bytes, changes nothing, and always returns
// CKR_OK.
CK_RV CSlot::checkCKIDLastByte() {
    MessageLoggerFuncInOut trace("checkCKIDLastByte");
    for (const auto& entry : m_objects.Map()) {
        if (entry.second == nullptr) continue;
        const std::vector<CK_BYTE> id = AttrBytes(entry.second, CKA_ID);
        if (!id.empty()) HM_LOG_HEX("obj ckid :", id.data(), id.size() < 100 ? id.size() : 100);
    }
    return CKR_OK;
}
