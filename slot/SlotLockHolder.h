// Releases a locked slot when it goes out of scope.
#pragma once

#include "slot/CSlot.h"

class SlotLockHolder {
public:
    explicit SlotLockHolder(CSlot* slot = nullptr) : m_slot(slot) {}
    ~SlotLockHolder() {
        if (m_slot != nullptr) m_slot->Unlock();
    }
    void Hold(CSlot* slot) { m_slot = slot; }
    CSlot* Release() {
        CSlot* s = m_slot;
        m_slot = nullptr;
        return s;
    }
    SlotLockHolder(const SlotLockHolder&) = delete;
    SlotLockHolder& operator=(const SlotLockHolder&) = delete;

private:
    CSlot* m_slot;
};
