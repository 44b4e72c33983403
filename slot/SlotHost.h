// What a slot needs of the manager that made it: the slot list (the prompt app's PIN check
// finds its slot by id) and the manager's shared copy of the user PIN. Given to the slot at
// construction; a slot made without one (unit tests) has neither.
#pragma once

#include "runtime/pkcs11.h"
#include "store/HandleBook.h"

class CSlot;

class SlotHost {
public:
    virtual ~SlotHost() = default;
    // The slot of that id, or null.
    virtual CSlot* GetSlot(CK_SLOT_ID slotId) const = 0;
    virtual void ClearUserPin(CK_SLOT_ID slotId) = 0;
    // Raises the user's shared handle mark of the slot's range (public or private) to at least
    // `seen` (HandleMark's order) and returns it (zero when the slot has no shared entry).
    // Taken under the slot lock: the shared table's lock is a leaf.
    virtual HandleMark RaiseHandleMark(CK_SLOT_ID slotId, bool privateRange,
                                       const HandleMark& seen) = 0;
};
