// A stand-in for the slot that owns a store: an object map, a login flag, the slot lock
// taken, and a record of the slot events the store sent.
#pragma once

#include <utility>
#include <vector>

#include "object/CP11Obj_Container.h"
#include "store/CStoreBase.h"
#include "store/CStoreOwner.h"

// Deletes every object left in its map when destroyed; tests set and read the public fields
// directly.
class TestOwner : public CStoreOwner {
public:
    explicit TestOwner(CK_SLOT_ID id = 1) : m_id(id) {}
    ~TestOwner() override {
        for (auto& e : m_objs) delete e.second;
    }

    // Must be set before UpdateObject, or before _AddObjToList gets an object without a handle.
    CStoreBase* store = nullptr;
    bool loggedIn = true;
    bool locked = true;
    int logoffs = 0;
    HandleMark handleMark[2];  // public, private
    HandleBook handles;
    std::vector<std::pair<CK_ULONG, CK_ULONG>> events;

    CK_SLOT_ID GetSlotId() const override { return m_id; }
    ObjList& GetObjList() override { return m_objs; }
    bool IsUserLoggedIn() const override { return loggedIn; }
    CK_RV _AddObjToList(CP11ObjBase* obj) override {
        // An object with handle 0 first gets its handle from the store.
        if (obj->GetObjId() == 0) {
            CK_RV rv = store->AssignObjectHandle(obj);
            if (rv != CKR_OK) return rv;
        }
        // A handle already listed fails and leaves the listed object in place.
        if (m_objs.count(obj->GetObjId())) return CKR_GENERAL_ERROR;
        m_objs[obj->GetObjId()] = obj;
        return CKR_OK;
    }
    HandleMark RaiseHandleMark(bool privateRange, const HandleMark& seen) override {
        HandleMark& mark = handleMark[privateRange ? 1 : 0];
        // The mark only ever rises: it takes seen when seen is higher, and the current mark is
        // returned either way.
        if (mark < seen) mark = seen;
        return mark;
    }
    HandleBook& GetHandleBook() override { return handles; }
    CK_RV UpdateObject(CP11ObjBase* obj) override { return store->WriteObjectToArea(obj); }
    // Linear scan; the first matching container in the map's order wins.
    CP11Obj_Container* GetContainer(const std::string& name) override {
        for (auto& e : m_objs)
            if (auto* c = dynamic_cast<CP11Obj_Container*>(e.second))
                if (c->GetName() == name) return c;
        return nullptr;
    }
    CP11Obj_Container* GetContainer(CK_ULONG objId) override {
        for (auto& e : m_objs)
            if (auto* c = dynamic_cast<CP11Obj_Container*>(e.second))
                if (c->FindEntry(objId) != 0) return c;
        return nullptr;
    }
    // A zeroed 64-byte buffer that lives as long as this owner.
    void* GetPinArea() override { return m_pin; }
    void Logoff() override {
        loggedIn = false;
        ++logoffs;
        // The store learns of the logoff only after loggedIn is cleared and counted.
        if (store) store->OnLogoff();
    }
    bool IsLockedByCaller() const override { return locked; }
    void SendSlotEvent(CK_ULONG event, CK_ULONG param) override {
        events.emplace_back(event, param);
    }

private:
    CK_SLOT_ID m_id;
    ObjList m_objs;
    unsigned char m_pin[64] = {};
};
