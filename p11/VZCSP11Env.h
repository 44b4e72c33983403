// The per-process library environment: owns the slot manager that objects and sessions reach
// their slots through.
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
    VZCSP11Env() = default;
    CSlotManager m_slotManager;
};
