// Holds a slot for work on this process's view of it only (its sessions and their objects):
// the slot's thread lock alone while the view is current, the full lock otherwise, nothing when
// neither can be had. Released when it goes out of scope.
#pragma once

#include "slot/CSlot.h"

class SlotViewHolder {
public:
    explicit SlotViewHolder(CSlot* slot) {
        if (slot == nullptr) return;
        if (slot->LockView()) {
            m_slot = slot;
            m_view = true;
        } else if (slot->Lock() == CKR_OK) {
            m_slot = slot;
        }
    }
    ~SlotViewHolder() {
        if (m_slot == nullptr) return;
        if (m_view)
            m_slot->UnlockView();
        else
            m_slot->Unlock();
    }
    bool IsHeld() const { return m_slot != nullptr; }
    SlotViewHolder(const SlotViewHolder&) = delete;
    SlotViewHolder& operator=(const SlotViewHolder&) = delete;

private:
    CSlot* m_slot = nullptr;
    bool m_view = false;
};
