// The clock a call's bounds are measured on, the start of the call the calling thread makes, and
// the bound of a wait that may end without what it waits for.
#pragma once

#include <cstdint>
#include <functional>

namespace CallClock {

// CLOCK_MONOTONIC in ms, never 0 (the mark of "none"); every process of the machine reads it
// alike.
uint64_t NowMs();

// The start of the outermost exported call this thread is in (NowMs); 0 outside any call.
uint64_t Start();

// Begun at the entry of every exported call: the call's start, for every wait of the call that is
// bounded from it. A nested scope keeps the outer one's start.
class Scope {
public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    bool m_outermost;
};

}  // namespace CallClock

// A bound on a wait for a lock: until deadlineMs (CallClock::NowMs) the waiter keeps its place;
// from then on it asks giveUp, now and then, and leaves without the lock when that answers true.
// A waiter whose giveUp never answers true waits as long as the lock is held.
struct WaitBound {
    uint64_t deadlineMs = 0;
    std::function<bool()> giveUp;
    // How often giveUp is asked once the deadline passed.
    static constexpr uint64_t kLookMs = 50;
};
