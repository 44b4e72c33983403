// The PKCS#11 objects of a slot by handle, owned here until they are deleted or removed, and the
// handle the next session object gets. Token objects come with the handle their store gives
// them, and the store adds, replaces and erases them in the same map while it loads areas (the
// slot hands it the map). Stands apart from the slot's locks and token: it is only the list.
#pragma once

#include <map>

#include "runtime/pkcs11.h"
#include "store/CStoreOwner.h"

class CP11ObjBase;

class SlotObjectList {
public:
    using ObjList = CStoreOwner::ObjList;

    SlotObjectList() = default;
    ~SlotObjectList() { DeleteAll(); }
    SlotObjectList(const SlotObjectList&) = delete;
    SlotObjectList& operator=(const SlotObjectList&) = delete;

    ObjList& Map() { return m_objs; }
    const ObjList& Map() const { return m_objs; }
    // The object under the handle, or null.
    CP11ObjBase* Find(CK_OBJECT_HANDLE handle) const;
    CK_OBJECT_HANDLE NextSessionHandle() { return m_ulNextObjHandle++; }
    // Where the ids of the range (public or private) stood at the most this list has seen since
    // the process made it, whatever left since: deletions, a log-off, the token leaving.
    const ::HandleMark& HandleMark(bool privateRange) const {
        return m_handleMark[privateRange ? 1 : 0];
    }
    void RaiseHandleMark(bool privateRange, const ::HandleMark& seen) {
        ::HandleMark& mark = m_handleMark[privateRange ? 1 : 0];
        if (mark < seen) mark = seen;
    }
    // The handles this process gave to the slot's token objects, for as long as it runs.
    HandleBook& Handles() { return m_handles; }

    // Deletes every object.
    void DeleteAll();
    // Deletes every private object, token or session: their values end with the login. Their
    // handles are remembered until the next deletion that finds private objects listed (those
    // a login loaded since), so any number of log-offs in a row keep them.
    void DeletePrivate();
    // The handle was a private object that the last DeletePrivate with anything to delete
    // deleted, and none has taken it since (a token object comes back with the next login);
    // onToken tells which kind it was.
    bool WasDeletedPrivate(CK_OBJECT_HANDLE handle, bool* onToken = nullptr) const;
    // Deletes the object if it is listed; false when it is not.
    bool Remove(CP11ObjBase* obj);
    // Deletes the session objects of one session (CK_INVALID_HANDLE: of every session); token
    // objects stay.
    void DestroySessionObjects(CK_SESSION_HANDLE session);

private:
    // Keeps the handle of a token object that leaves the list unknown gone, with what its
    // block holds.
    void Park(CK_OBJECT_HANDLE handle, CP11ObjBase* obj);

    ObjList m_objs;
    std::map<CK_OBJECT_HANDLE, bool> m_deletedPrivate;  // handle -> it was a token object
    CK_ULONG m_ulNextObjHandle = 0x60000001;
    ::HandleMark m_handleMark[2];
    HandleBook m_handles;
};
