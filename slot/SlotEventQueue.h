// The two queues a process keeps for its waiters: the pending-slot set (C_WaitForSlotEvent,
// one entry per slot, smallest id first) and the event list (the extended wait, oldest first,
// at most 500). A cancel wakes every waiter of the current generation; Restart begins a new
// generation so waits work again after a re-initialisation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

#include "runtime/pkcs11.h"
#include "slot/SlotEvent.h"

class SlotEventQueue {
public:
    static constexpr size_t kMaxEvents = 500;

    void PushSlot(uint32_t slotId);
    // The extended list collects only once a first extended wait has run (or always, when
    // collecting is switched on); the oldest event goes past kMaxEvents.
    void PushEvent(const SlotEvent& event);
    // Wakes extended waiters without an event (they wait again).
    void Nudge();

    CK_RV WaitSlot(CK_FLAGS flags, CK_SLOT_ID* slot);
    CK_RV WaitEvent(CK_FLAGS flags, SlotEvent* event);

    void Cancel();
    void Restart();
    bool IsCancelled() const;
    void SetCollectEvents(bool on);
    size_t EventCount() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<uint32_t> m_slots;
    std::deque<SlotEvent> m_events;
    bool m_collect = false;
    bool m_cancelled = false;
    uint64_t m_generation = 0;
};
