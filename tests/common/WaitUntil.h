// Polls a condition against a deadline: for what another process or thread brings about and
// cannot announce through a pipe.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hmtest {

// True once `done` holds; false when the deadline passes first.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace hmtest
