/*
 * Keeps the process's two wait queues under one mutex and one condition variable. Push calls add a
 * slot id or an event and wake every waiter. Each wait loops taking the front entry, returning
 * CKR_NO_EVENT when told not to block. Each wait records the generation on entry, and a later
 * Cancel or Restart that bumps it ends that wait.
 */
#include "slot/SlotEventQueue.h"

void SlotEventQueue::PushSlot(uint32_t slotId) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A set, so a slot reported twice before anyone waits stays one pending entry.
        m_slots.insert(slotId);
    }
    m_cv.notify_all();
}

void SlotEventQueue::PushEvent(const SlotEvent& event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Events are dropped until WaitEvent or SetCollectEvents turns collecting on.
        if (!m_collect) return;
        m_events.push_back(event);
        while (m_events.size() > kMaxEvents) m_events.pop_front();
    }
    m_cv.notify_all();
}

void SlotEventQueue::Nudge() { m_cv.notify_all(); }

CK_RV SlotEventQueue::WaitSlot(CK_FLAGS flags, CK_SLOT_ID* slot) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t generation = m_generation;
    for (;;) {
        // A generation bump since entry ends this wait even when the queue has entries, so nothing
        // is taken across a re-initialisation.
        if (m_cancelled || m_generation != generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!m_slots.empty()) {
            *slot = *m_slots.begin();
            m_slots.erase(m_slots.begin());
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
        m_cv.wait(lock);
    }
}

CK_RV SlotEventQueue::WaitEvent(CK_FLAGS flags, SlotEvent* event) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t generation = m_generation;
    m_collect = true;
    for (;;) {
        if (m_cancelled || m_generation != generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!m_events.empty()) {
            *event = std::move(m_events.front());
            m_events.pop_front();
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
        m_cv.wait(lock);
    }
}

void SlotEventQueue::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        ++m_generation;
    }
    m_cv.notify_all();
}

void SlotEventQueue::Restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = false;
    ++m_generation;
}

bool SlotEventQueue::IsCancelled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

void SlotEventQueue::SetCollectEvents(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_collect = on;
}

size_t SlotEventQueue::EventCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}
