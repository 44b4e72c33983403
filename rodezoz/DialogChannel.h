// What a dialog tells the thread that waits in its Frm* call: a PIN entry the user confirmed
// (the caller copies it out and runs its callback on its own thread, which holds the caller's
// locks) and the end of the dialog with its result.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "rodezoz/PinCache.h"

namespace rodezoz {

struct DialogEvent {
    enum class Kind { Submit, Ended };
    Kind kind = Kind::Ended;
    long result = 0;
    PinCache first;   // verify: the PIN; change: the old PIN; set: the new PIN
    PinCache second;  // change: the new PIN
};

class DialogChannel {
public:
    // Any thread.
    void Post(DialogEvent event);
    // Blocks until an event arrives. On the GUI thread it keeps the event loop running
    // meanwhile, so the dialog stays usable.
    DialogEvent Take();

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<DialogEvent> m_events;
};

}  // namespace rodezoz
