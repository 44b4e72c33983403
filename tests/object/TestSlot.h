// Makes a slot with a fake token and store for one test. Objects a test builds by hand join it
// through AttachToScopedSlot, as the slot's own factories and loads do.
#pragma once

#include "slot/CSlot.h"
#include "tests/common/FakeStore.h"
#include "tests/common/FakeToken.h"
#include "tests/common/SlotTestPeer.h"

class ScopedSlot {
public:
    explicit ScopedSlot(CK_SLOT_ID id = 1, bool withToken = true)
        : m_slot(id, withToken ? CSlot::BorrowedParts{&token, &store} : CSlot::BorrowedParts{}) {
        s_current = &m_slot;
    }
    // Slot 1 on another token (with this store), in the login state.
    ScopedSlot(CTokenBase* other, CSlot::LoginState login) : m_slot(1, {other, &store, login}) {
        s_current = &m_slot;
    }
    ~ScopedSlot() {
        s_current = nullptr;
    }
    ScopedSlot(const ScopedSlot&) = delete;
    ScopedSlot& operator=(const ScopedSlot&) = delete;

    CSlot* operator->() { return &m_slot; }
    void SetLoginState(CSlot::LoginState state) { SlotTestPeer::SetLoginState(m_slot, state); }
    // The slot owns the object from now on, under the handle.
    void AddObject(CK_OBJECT_HANDLE handle, CP11ObjBase* obj) { SlotTestPeer::AddObject(m_slot, handle, obj); }
    CSlot* get() { return &m_slot; }
    // The slot of the ScopedSlot alive now, or null.
    static CSlot* Current() { return s_current; }

    FakeToken token;
    FakeStore store;

private:
    static inline CSlot* s_current = nullptr;
    CSlot m_slot;
};

// Gives the object the slot of the ScopedSlot alive now when its id is that slot's (else none).
template <class Obj>
Obj& AttachToScopedSlot(Obj& obj) {
    CSlot* slot = ScopedSlot::Current();
    obj.SetSlot(slot != nullptr && slot->GetSlotId() == obj.GetSlotId() ? slot : nullptr);
    return obj;
}
