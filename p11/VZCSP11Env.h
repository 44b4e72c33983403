// The per-process library environment: owns the slot manager that sessions reach their slots
// through, and registers it as the resolver objects find their slot context with.
#pragma once

#include "slot/CSlotManager.h"

class VZCSP11Env {
public:
    // The process-wide environment, created on first use.
    static VZCSP11Env* GetInstance();

    CSlotManager* GetSlotManager() { return &m_slotManager; }

    VZCSP11Env(const VZCSP11Env&) = delete;
    VZCSP11Env& operator=(const VZCSP11Env&) = delete;

private:
    VZCSP11Env();
    CSlotManager m_slotManager;
};
