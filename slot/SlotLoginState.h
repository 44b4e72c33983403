// Who is logged in to a slot's token, and the idle timer that logs them off: the timer runs only
// while someone is logged in and the store sets a time-out, and restarts whenever the slot is
// locked or unlocked. The time-out itself is the store's and is read by the slot each time; this
// piece keeps the state, the start time (on the slot's clock) and the time-out the slot read last.
// Written under the slot lock; every field is atomic because the idle question (E_IsTokenTimeout)
// is answered without that lock, so that asking neither waits for a busy slot nor logs anyone off.
#pragma once

#include <atomic>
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

    CK_ULONG Get() const { return m_state.load(); }
    void Set(CK_ULONG state) { m_state.store(state); }
    bool IsGuest() const { return Get() == kGuest; }
    // Back to guest with the timer stopped, as a slot that starts again.
    void Reset() {
        m_timerRunning.store(false);
        m_state.store(kGuest);
    }

    bool IsTimerRunning() const { return m_timerRunning.load(); }
    // The start time is in place before the timer reads as running.
    void StartTimer() {
        m_timeStart.store(m_clock());
        m_timerRunning.store(true);
    }
    void StopTimer() { m_timerRunning.store(false); }
    // The store's time-out as the slot read it when it last restarted (or left) the timer.
    void NoteTimeout(CK_ULONG timeoutMs) { m_timeoutMs.store(timeoutMs); }
    // With the timer running: 1 when more than the time-out (whole seconds of timeoutMs) has
    // passed since it started, else 0 (and the time left is logged).
    CK_ULONG TimedOut(CK_ULONG timeoutMs, CK_SLOT_ID slotId) const {
        return Verdict(timeoutMs, Elapsed(), slotId);
    }
    // The same question in two steps, for a caller that decides before it logs: the seconds
    // since the timer started, then the answer for them (logging the time left when it is 0).
    double Elapsed() const { return difftime(m_clock(), m_timeStart.load()); }
    static bool Expired(CK_ULONG timeoutMs, double elapsed) {
        return elapsed > static_cast<double>(timeoutMs / 1000);
    }
    static CK_ULONG Verdict(CK_ULONG timeoutMs, double elapsed, CK_SLOT_ID slotId);
    // The same question from the fields alone, for a caller without the slot lock: 2 when no
    // timer applies (nobody logged in, no timer running, a time-out of 0), else TimedOut with
    // the noted time-out.
    CK_ULONG TimedOutByNote(CK_SLOT_ID slotId) const;

private:
    const SlotSeams::Clock m_clock;
    std::atomic<CK_ULONG> m_state{kGuest};
    std::atomic<bool> m_timerRunning{false};
    std::atomic<time_t> m_timeStart;
    std::atomic<CK_ULONG> m_timeoutMs{0};
};
