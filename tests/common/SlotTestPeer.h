// What tests change in a slot while it runs, where the module itself goes through login, slot
// events and store loads: the login state, the lent token and store, objects under handles the
// test picks.
#pragma once

#include "object/CP11ObjBase.h"
#include "slot/CSlot.h"

class SlotTestPeer {
public:
    static void SetLoginState(CSlot& slot, CSlot::LoginState state) { slot.m_login.Set(state); }
    // Lends the token and the store as a slot made with them has them (present, recognised);
    // the login state stays.
    static void Lend(CSlot& slot, CTokenBase* token, CStoreBase* store) {
        slot.m_token.Lend(token, store);
        slot.m_bTokenPresent = slot.m_bTokenRecognized = token != nullptr;
    }
    static void LendStore(CSlot& slot, CStoreBase* store) { slot.m_token.LendStore(store); }
    // Takes ownership of the object under the handle; a previous object there is deleted.
    static void AddObject(CSlot& slot, CK_OBJECT_HANDLE handle, CP11ObjBase* obj) {
        obj->SetSlot(&slot);
        CSlot::ObjList& objs = slot.GetObjList();
        auto it = objs.find(handle);
        if (it != objs.end()) {
            delete it->second;
            it->second = obj;
        } else {
            objs.emplace(handle, obj);
        }
    }
};
