// The session record the session manager creates.
#pragma once

#include "session/CSession.h"

class CP11Session : public CSession {
public:
    CP11Session(CK_SLOT_ID slotId, CSlotManager* slots) : CSession(slotId, slots) {}
    ~CP11Session() override = default;
};
