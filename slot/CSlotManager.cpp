#include "slot/CSlotManager.h"

CSlot* CSlotManager::GetSlot(CK_SLOT_ID slotId) const {
    auto it = m_slots.find(slotId);
    return it != m_slots.end() ? it->second.get() : nullptr;
}

void CSlotManager::AttachSlot(std::unique_ptr<CSlot> slot) {
    const CK_SLOT_ID id = slot->GetSlotId();
    m_slots[id] = std::move(slot);
}

void CSlotManager::DetachSlot(CK_SLOT_ID slotId) { m_slots.erase(slotId); }
