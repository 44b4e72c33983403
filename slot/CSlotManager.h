// The slot list of the process: maps a slot id to its slot.
#pragma once

#include <map>
#include <memory>

#include "runtime/pkcs11.h"
#include "slot/CSlot.h"

class CSlotManager {
public:
    CSlotManager() = default;
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // The slot of that id, or null (the token was removed).
    CSlot* GetSlot(CK_SLOT_ID slotId) const;

    // Set-up: takes the slot; a slot of the same id is replaced.
    void AttachSlot(std::unique_ptr<CSlot> slot);
    void DetachSlot(CK_SLOT_ID slotId);

private:
    std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> m_slots;
};
