// What the token store needs of the slot that owns it. The slot implements this; the store
// never includes slot headers. Every store operation runs with the slot lock held by its
// caller, and the store calls back into these operations under that lock.
#pragma once

#include <map>
#include <string>

#include "runtime/pkcs11.h"
#include "store/HandleBook.h"

class CP11ObjBase;
class CP11Obj_Container;
class CSlotContext;

class CStoreOwner {
public:
    using ObjList = std::map<CK_OBJECT_HANDLE, CP11ObjBase*>;

    // The token object of that stored id in the list (its handle may carry more), or end.
    static ObjList::iterator FindStored(ObjList& list, CK_ULONG id) {
        auto it = list.find(id);
        if (it != list.end()) return it;
        for (it = list.upper_bound(0xFFFFFFFFUL); it != list.end(); ++it)
            if (StoredIdOf(it->first) == id) return it;
        return list.end();
    }

    CStoreOwner() = default;
    CStoreOwner(const CStoreOwner&) = delete;
    CStoreOwner& operator=(const CStoreOwner&) = delete;
    virtual ~CStoreOwner() = default;

    // Slot id 1..10; names the store's shared segments.
    virtual CK_SLOT_ID GetSlotId() const = 0;
    // The slot's object map (handle -> object, owned by the slot). The store adds, replaces
    // and erases token objects in it while it loads areas; it never touches session objects.
    virtual ObjList& GetObjList() = 0;
    // The slot the objects the store loads belong to (null: none).
    virtual CSlotContext* GetObjectContext() { return nullptr; }
    virtual bool IsUserLoggedIn() const = 0;
    // Gives a token object without an id a handle (through the store's AssignObjectHandle)
    // and takes ownership of it. Non-zero: refused, the caller still owns the object.
    virtual CK_RV _AddObjToList(CP11ObjBase* obj) = 0;
    // Where the ids of the range (public or private) stand for this process and the user's
    // others that share the slot: the wraps of the range and the highest id given or listed
    // since, raised first to `seen` (HandleMark's order). A new object's id comes after it, so
    // within one round of the range an id is given once.
    virtual HandleMark RaiseHandleMark(bool privateRange, const HandleMark& seen) = 0;
    // The handles this process gave in the slot; it outlives the store (a token that leaves and
    // comes back) as the list does.
    virtual HandleBook& GetHandleBook() = 0;
    // Rewrites a changed token object's record (the slot calls WriteObjectToArea).
    virtual CK_RV UpdateObject(CP11ObjBase* obj) = 0;
    // The key container with this CKA_CONTAINER_NAME, or null.
    virtual CP11Obj_Container* GetContainer(const std::string& name) = 0;
    // The key container one of whose entries holds the handle, or null.
    virtual CP11Obj_Container* GetContainer(CK_ULONG objId) = 0;
    // The slot's PIN block, handed to the token's ReloadUserPin.
    virtual void* GetPinArea() = 0;
    // Resets the login state to guest.
    virtual void Logoff() = 0;
    // True when the calling thread holds the slot lock.
    virtual bool IsLockedByCaller() const = 0;
    // Broadcasts one slot event of this slot (texts empty, extra value 0), as a short
    // SlotEventGuard does. The store builds the long BEGIN/END/ERR guard from this.
    virtual void SendSlotEvent(CK_ULONG event, CK_ULONG param) = 0;
};
