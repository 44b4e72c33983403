// The per-call slot frame (CSlot::Lock, GetInfo, Unlock, with their log lines) against one bare
// process-mutex lock and unlock, measured in one run. Prints nanoseconds per call and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "runtime/IpcNames.h"
#include "runtime/ProcessMutex.h"
#include "slot/CSlot.h"

namespace {

constexpr int kCalls = 20000;
constexpr int kRounds = 7;

double Time(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) work();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / kCalls;
}

// Best of several rounds; the two alternate so that machine load touches both alike.
std::pair<double, double> Best(const std::function<void()>& frame, const std::function<void()>& bare) {
    double bestFrame = 1e18, bestBare = 1e18;
    for (int i = 0; i < kRounds; ++i) {
        bestFrame = std::min(bestFrame, Time(frame));
        bestBare = std::min(bestBare, Time(bare));
    }
    return {bestFrame, bestBare};
}

}  // namespace

int main() {
    CSlot slot(1, "VZ SLOT 1", true);
    if (slot.Initialize("", 0) != CKR_OK) {  // an empty slot: its mutex, no token
        std::fprintf(stderr, "slot mutex unavailable\n");
        return 1;
    }
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(IpcNames::Make("_bench_mtx")) != 0) {
        std::fprintf(stderr, "process mutex unavailable\n");
        return 1;
    }
    CK_SLOT_INFO info;
    auto frame = [&] {
        if (slot.Lock() == CKR_OK) {
            slot.GetInfo(&info);
            slot.Unlock();
        }
    };
    auto bare = [&] {
        if (mutex.Lock() == 0) mutex.Unlock();
    };
    const auto [f, b] = Best(frame, bare);
    std::printf("slot frame %10.0f ns/call   bare process mutex %8.0f ns/call   frame/bare %.1f\n", f, b, f / b);
    mutex.Destroy();
    return 0;
}
