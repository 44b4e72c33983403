/*
 * Queues dialog events under a mutex: Post appends, notifies waiting threads and wakes the GUI
 * loop, and Take removes the oldest event, so events come out in arrival order.
 */
#include "rodezoz/DialogChannel.h"

#include <QCoreApplication>

#include "rodezoz/GuiHost.h"

namespace rodezoz {

void DialogChannel::Post(DialogEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    m_arrived.notify_all();
    // Waking the GUI host lets a Take blocked in processEvents return and look at the queue again.
    GuiHost::Instance().Wake();
}

DialogEvent DialogChannel::Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (GuiHost::Instance().IsGuiThread()) {
        // On the GUI thread the lock is released while events run, since Post may be called from a
        // slot on this same thread and would otherwise block on the held mutex.
        while (m_events.empty()) {
            lock.unlock();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            lock.lock();
        }
    } else {
        m_arrived.wait(lock, [this] { return !m_events.empty(); });
    }
    DialogEvent event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

}  // namespace rodezoz
