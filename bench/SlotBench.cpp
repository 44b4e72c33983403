// The per-call slot frame (CSlot::Lock, GetInfo, Unlock, with their log lines) on a slot with a
// token, as every call on a token runs it: the slot's process lock (the token's lock comes only
// with a command, which this frame sends none of). The token is a fresh virtual token served in
// its own process. Against the bare floor of the same process lock (a process mutex locked and
// unlocked), measured in one run. Prints nanoseconds per call and the ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "runtime/IpcNames.h"
#include "runtime/MessageLogger.h"
#include "runtime/ProcessMutex.h"
#include "slot/CSlotManager.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

constexpr int kCalls = 20000;
constexpr int kRounds = 7;
constexpr const char* kLocation = "14200000";

double Time(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) work();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / kCalls;
}

// Best of several rounds; the two alternate so that machine load touches both alike.
std::pair<double, double> Best(const std::function<void()>& frame,
                               const std::function<void()>& bare) {
    double bestFrame = 1e18, bestBare = 1e18;
    for (int i = 0; i < kRounds; ++i) {
        bestFrame = std::min(bestFrame, Time(frame));
        bestBare = std::min(bestBare, Time(bare));
    }
    return {bestFrame, bestBare};
}

int Run() {
    CSlotManager manager;
    if (manager.Initialize() != CKR_OK || manager.StartMonitor() != CKR_OK) {
        std::fprintf(stderr, "slot manager unavailable\n");
        return 1;
    }
    manager.WaitForMonitorFirstRun();
    CSlot* slot = nullptr;
    for (const auto& [id, candidate] : manager.GetSlotMapCopy(true)) {
        slot = candidate;
        break;
    }
    if (slot == nullptr || slot->GetToken() == nullptr) {
        std::fprintf(stderr, "no slot with the virtual token\n");
        return 1;
    }
    CProcessMutex slotFloor;
    if (slotFloor.OpenOrCreate(IpcNames::Make("_bench_mtx")) != 0) {
        std::fprintf(stderr, "process mutex unavailable\n");
        return 1;
    }
    CK_SLOT_INFO info;
    bool ok = true;
    auto frame = [&] {
        if (slot->Lock() == CKR_OK) {
            ok &= slot->GetInfo(&info) == CKR_OK;
            slot->Unlock();
        } else {
            ok = false;
        }
    };
    auto bare = [&] {
        if (slotFloor.Lock() == 0) slotFloor.Unlock();
    };
    const auto [f, b] = Best(frame, bare);
    std::printf("slot frame (token present) %10.0f ns/call   bare slot process lock "
                "%8.0f ns/call   frame/bare %.1f\n",
                f, b, f / b);
    slotFloor.Destroy();
    manager.StopMonitor();
    if (!ok) std::fprintf(stderr, "a frame failed during the run\n");
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    VirtualTokenProcess vtoken({{kLocation}, {"--fresh"}});
    std::string error;
    if (!vtoken.Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The slot logs every lock and unlock; the log goes where it would in production.
    MessageLogger::Instance().SetLogFile(vtoken.BusDir() + ".log");
    const int rc = Run();
    vtoken.Stop();
    unlink((vtoken.BusDir() + ".log").c_str());
    return rc;
}
