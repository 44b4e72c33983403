/*
 * Waiters take increasing tickets into m_queue under m_guard. A thread takes the lock only when it
 * is free and its ticket is at the front. Unlock clears the owner and wakes all waiters, and each
 * one checks whether it is now first.
 */
#include "runtime/TurnMutex.h"

#include <algorithm>
#include <chrono>

void TurnMutex::Take() {
    m_owner.store(pthread_self(), std::memory_order_relaxed);
    m_count = 1;
}

bool TurnMutex::Lock(const WaitBound* bound) {
    if (IsHeldByCaller()) {
        ++m_count;
        return true;
    }
    std::unique_lock<std::mutex> guard(m_guard);
    // The fast path applies only when no one queues; otherwise a newcomer could slip ahead of the
    // waiters.
    if (m_owner.load(std::memory_order_relaxed) == 0 && m_queue.empty()) {
        Take();
        return true;
    }
    const uint64_t ticket = m_nextTicket++;
    m_queue.push_back(ticket);
    for (;;) {
        if (MyTurn(ticket)) {
            m_queue.pop_front();
            Take();
            return true;
        }
        if (bound == nullptr) {
            m_turn.wait(guard);
            continue;
        }
        const uint64_t now = CallClock::NowMs();
        if (now < bound->deadlineMs) {
            m_turn.wait_for(guard, std::chrono::milliseconds(bound->deadlineMs - now));
            continue;
        }
        // Asked without the guard: it may look at what other processes share.
        guard.unlock();
        const bool giveUp = bound->giveUp && bound->giveUp();
        guard.lock();
        // The turn may have come while the guard was released, and taking it wins over giving up.
        if (MyTurn(ticket)) continue;
        if (giveUp) {
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), ticket));
            // The one behind may be first in line now.
            if (m_owner.load(std::memory_order_relaxed) == 0 && !m_queue.empty()) m_turn.notify_all();
            return false;
        }
        // Past the deadline it looks again every kLookMs until its turn comes or giveUp answers
        // true.
        m_turn.wait_for(guard, std::chrono::milliseconds(WaitBound::kLookMs));
    }
}

void TurnMutex::Unlock() {
    if (!IsHeldByCaller() || m_count <= 0) return;
    if (--m_count > 0) return;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> guard(m_guard);
        m_owner.store(0, std::memory_order_relaxed);
        waiting = !m_queue.empty();
    }
    if (waiting) m_turn.notify_all();
}
