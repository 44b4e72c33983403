/*
 * Stores one process-wide session manager pointer in an atomic, so threads set and read it without
 * a lock.
 */
#include "session/SessionManagerAccess.h"

#include <atomic>

namespace {
std::atomic<CP11SessionManager*> g_manager{nullptr};
}

void SetProcessSessionManager(CP11SessionManager* manager) { g_manager.store(manager); }

CP11SessionManager* GetProcessSessionManager() { return g_manager.load(); }
