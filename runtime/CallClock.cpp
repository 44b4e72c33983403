/*
 * Keeps one start time per thread: the outermost Scope sets it from NowMs and resets it to 0 on
 * exit, and clears the seen IPC removals both times.
 */
#include "runtime/CallClock.h"

#include <time.h>

#include "runtime/IpcRemoval.h"

namespace CallClock {

namespace {
thread_local uint64_t t_start = 0;
}  // namespace

uint64_t NowMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The added 1 keeps the result above 0, which Start uses for "no call".
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u + 1;
}

uint64_t Start() { return t_start; }

Scope::Scope() noexcept : m_outermost(t_start == 0) {
    if (m_outermost) {
        t_start = NowMs();
        ClearIpcRemovalsSeen();
    }
}

Scope::~Scope() {
    if (m_outermost) {
        t_start = 0;
        ClearIpcRemovalsSeen();
    }
}

}  // namespace CallClock
