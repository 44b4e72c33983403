// Ends the program when a test does not finish in time: a deadlocked caller never returns, and
// its threads cannot be joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace smapitest {

class Watchdog {
public:
    explicit Watchdog(const char* what) : m_thread([this, what] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.wait_for(lock, std::chrono::seconds(60), [this] { return m_finished; })) {
            std::fprintf(stderr, "the client hangs: %s\n", what);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace smapitest
