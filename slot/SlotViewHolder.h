// Holds a slot for the scope: the full lock, or with viewOnly (the body keeps to this process's
// view of the slot: its sessions and their objects) the slot's thread lock alone while that view
// is current (CSlot::LockView). The destructor unlocks only what was locked.
#pragma once

#include "slot/CSlot.h"

class SlotViewHolder {
public:
    SlotViewHolder() = default;
    // A view hold at once; IsHeld tells whether either lock could be had.
    explicit SlotViewHolder(CSlot* slot) {
        if (slot != nullptr) Take(slot, true);
    }
    ~SlotViewHolder() { Release(); }
    // CSlot::Lock's result when the view does not do; staysInProcess, needCurrent: see
    // CSlot::LockView.
    CK_RV Take(CSlot* slot, bool viewOnly = false, const CSlot::ViewTest& staysInProcess = nullptr,
               bool needCurrent = true) {
        if (viewOnly && slot->LockView(staysInProcess, needCurrent)) {
            m_slot = slot;
            m_view = true;
            return CKR_OK;
        }
        CK_RV rv = slot->Lock();
        if (rv == CKR_OK) m_slot = slot;
        return rv;
    }
    // As Take, for a call's frame: CSlot::LockForCall, whose waits end at the call's bound beside
    // a claim of the token's interface held outside the shared state.
    CK_RV TakeForCall(CSlot* slot, bool viewOnly, const CSlot::ViewTest& staysInProcess,
                      bool needCurrent) {
        bool view = false;
        const CK_RV rv = slot->LockForCall(viewOnly, staysInProcess, needCurrent, &view);
        if (rv != CKR_OK) return rv;
        m_slot = slot;
        m_view = view;
        return CKR_OK;
    }
    // Lets go of what Take locked, as the destructor would.
    void Release() {
        if (m_slot == nullptr) return;
        if (m_view)
            m_slot->UnlockView();
        else
            m_slot->Unlock();
        m_slot = nullptr;
        m_view = false;
    }
    bool IsHeld() const { return m_slot != nullptr; }
    // The hold is the thread lock alone (LockView).
    bool IsView() const { return m_view; }
    SlotViewHolder(const SlotViewHolder&) = delete;
    SlotViewHolder& operator=(const SlotViewHolder&) = delete;

private:
    CSlot* m_slot = nullptr;
    bool m_view = false;
};
