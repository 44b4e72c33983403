/*
 * Keeps one process-wide slot manager pointer in an atomic; Get returns null until Set.
 */
#include "slot/SlotManagerAccess.h"

#include <atomic>

namespace {
std::atomic<CSlotManager*> g_manager{nullptr};
}

CSlotManager* SlotManagerAccess::Get() { return g_manager.load(); }
void SlotManagerAccess::Set(CSlotManager* manager) { g_manager.store(manager); }
