#include "slot/SlotObjectList.h"

#include "object/CP11ObjBase.h"

CP11ObjBase* SlotObjectList::Find(CK_OBJECT_HANDLE handle) const {
    auto it = m_objs.find(handle);
    return it != m_objs.end() ? it->second : nullptr;
}

void SlotObjectList::Park(CK_OBJECT_HANDLE handle, CP11ObjBase* obj) {
    BlockDigest block;
    DigestOfObjectBlock(obj, &block);
    m_handles.Park(handle, block);
}

void SlotObjectList::DeleteAll() {
    for (auto& entry : m_objs) {
        // The token's objects come back under their handles when their blocks do.
        if (entry.second != nullptr && entry.second->IsOnToken()) Park(entry.first, entry.second);
        delete entry.second;
    }
    m_objs.clear();
    m_deletedPrivate.clear();
}

void SlotObjectList::DeletePrivate() {
    std::map<CK_OBJECT_HANDLE, bool> deleted;
    for (auto it = m_objs.begin(); it != m_objs.end();) {
        CP11ObjBase* obj = it->second;
        if (obj == nullptr || !obj->IsPrivate()) {
            ++it;
            continue;
        }
        deleted.emplace(it->first, obj->IsOnToken());
        // The next login lists the token's private objects again under these handles.
        if (obj->IsOnToken()) Park(it->first, obj);
        it = m_objs.erase(it);
        delete obj;  // its attributes wipe their values
    }
    // Nothing private was listed (a log-off of a guest, or one that loaded nothing since the
    // last): the handles dropped before still wait for the next login.
    if (!deleted.empty()) m_deletedPrivate.swap(deleted);
}

bool SlotObjectList::WasDeletedPrivate(CK_OBJECT_HANDLE handle, bool* onToken) const {
    auto it = m_deletedPrivate.find(handle);
    if (it == m_deletedPrivate.end() || m_objs.count(handle) != 0) return false;
    if (onToken != nullptr) *onToken = it->second;
    return true;
}

bool SlotObjectList::Remove(CP11ObjBase* obj) {
    if (obj == nullptr) return false;
    for (auto it = m_objs.begin(); it != m_objs.end(); ++it) {
        if (it->second != obj) continue;
        delete obj;
        m_objs.erase(it);
        return true;
    }
    return false;
}

void SlotObjectList::DestroySessionObjects(CK_SESSION_HANDLE session) {
    for (auto it = m_objs.begin(); it != m_objs.end();) {
        CP11ObjBase* obj = it->second;
        const bool ends = obj != nullptr && !obj->IsOnToken() &&
                          (session == CK_INVALID_HANDLE || obj->GetSessionHandle() == session);
        if (!ends) {
            ++it;
            continue;
        }
        it = m_objs.erase(it);
        delete obj;  // its attributes wipe their values
    }
}
