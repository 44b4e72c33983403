// The process's slot manager for object, session and slot code. The environment installs it;
// this accessor never creates or initialises anything, so unit tests of those layers never
// start the monitor.
#pragma once

class CSlotManager;

namespace SlotManagerAccess {
CSlotManager* Get();
void Set(CSlotManager* manager);
}  // namespace SlotManagerAccess
