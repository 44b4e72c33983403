// How many calls of this library the calling thread is inside. A call made while another one
// runs on the same thread comes from the host's event loop, which the module runs inside the
// outer call (its PIN dialog, its press-confirm wait) while it holds the token's slot lock. Such
// a nested call never waits for a lock of this library: a thread holding that lock may itself
// be waiting for the slot lock (SmTokenLock.h has the lock order).
#pragma once

namespace hmbank {

class CallDepth {
public:
    CallDepth() { ++t_depth; }
    ~CallDepth() { --t_depth; }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;

    static bool Nested() { return t_depth > 1; }

private:
    static inline thread_local int t_depth = 0;
};

}  // namespace hmbank
