#include "slot/SlotLoginState.h"

#include "runtime/MessageLogger.h"

CK_ULONG SlotLoginState::Verdict(CK_ULONG timeoutMs, double elapsed, CK_SLOT_ID slotId) {
    if (Expired(timeoutMs, elapsed)) return 1;
    HM_LOG_INFO("slot %d timeout remainding: %.2f", static_cast<int>(slotId),
                timeoutMs / 1000.0 - elapsed);
    return 0;
}

CK_ULONG SlotLoginState::TimedOutByNote(CK_SLOT_ID slotId) const {
    // Reads each atomic field on its own, without the slot lock. A running timer whose noted
    // time-out is 0 also answers 2, meaning no timer applies.
    if (IsGuest() || !IsTimerRunning()) return 2;
    const CK_ULONG timeoutMs = m_timeoutMs.load();
    if (timeoutMs == 0) return 2;
    return TimedOut(timeoutMs, slotId);
}
