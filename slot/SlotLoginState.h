// Who is logged in to a slot's token, and the idle timer that logs them off: the timer runs only
// while someone is logged in and the store sets a time-out, and restarts whenever the slot is
// locked or unlocked. The time-out itself is the store's and is read by the slot each time; this
// piece keeps only the state and the start time, read on the slot's clock.
#pragma once

#include <ctime>
#include <utility>

#include "runtime/pkcs11.h"
#include "slot/SlotSeams.h"

class SlotLoginState {
public:
    // The values CSlot::LoginState names (and the slot table stores).
    enum : CK_ULONG { kGuest = 10, kSO = 13, kUser = 15 };

    explicit SlotLoginState(SlotSeams::Clock clock) : m_clock(std::move(clock)), m_timeStart(m_clock()) {}
    SlotLoginState(const SlotLoginState&) = delete;
    SlotLoginState& operator=(const SlotLoginState&) = delete;

    CK_ULONG Get() const { return m_state; }
    void Set(CK_ULONG state) { m_state = state; }
    bool IsGuest() const { return m_state == kGuest; }
    // Back to guest with the timer stopped, as a slot that starts again.
    void Reset() {
        m_state = kGuest;
        m_timerRunning = false;
    }

    bool IsTimerRunning() const { return m_timerRunning; }
    void StartTimer() {
        m_timeStart = m_clock();
        m_timerRunning = true;
    }
    void StopTimer() { m_timerRunning = false; }
    // With the timer running: 1 when more than the time-out (whole seconds of timeoutMs) has
    // passed since it started, else 0 (and the time left is logged).
    CK_ULONG TimedOut(CK_ULONG timeoutMs, CK_SLOT_ID slotId) const;

private:
    const SlotSeams::Clock m_clock;
    CK_ULONG m_state = kGuest;
    bool m_timerRunning = false;
    time_t m_timeStart = 0;
};
