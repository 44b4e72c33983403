// Rows of three columns measured in one run: the same work through our module's C_ functions,
// through SoftHSM2's and with OpenSSL's EVP called directly. Rounds of the three alternate, so
// that a change of machine load touches them alike; each row prints the medians, the ratios
// ours/OpenSSL and ours/SoftHSM, and the system calls per C_ function of both modules (one more
// round of each, counted on this thread, not timed).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "bench/P11Bench.h"
#include "bench/SyscallCounter.h"

namespace hmbench {

struct CompareRow {
    std::string name;
    size_t bytes;     // data per operation: throughput in MiB/s; 0: operations per second
    int calls;        // C_ functions per operation
    int repeat;       // operations per timed round
    std::function<bool(const Module&)> module;  // one operation; false when a call failed
    std::function<bool()> direct;               // the same with OpenSSL; false when it failed
    const SyscallGoal* goal = nullptr;          // ours, per C_ function
};

// Runs the rows whose name contains `only`; false when an operation failed (the row's figures
// are then not valid and say so).
inline bool RunCompareRows(const std::vector<CompareRow>& rows, const Module& ours,
                           const Module& hsm, int rounds, const std::string& only) {
    SyscallCounter counter;
    std::printf("median of %d interleaved rounds; ours/OSSL, ours/HSM: ratios of the speeds; sys, "
                "sem: system calls and semaphore operations per C_ function, counted on this "
                "thread%s\n",
                rounds, counter.Ready() ? "" : " (not counted: no tracepoint counter here)");
    std::printf("%-42s %11s %11s %11s %9s %8s %6s %5s %7s  %s\n", "row", "ours", "SoftHSM",
                "OpenSSL", "ours/OSSL", "ours/HSM", "sys", "sem", "HSM sys", "sys goal (ours)");
    bool allOk = true;
    for (const CompareRow& row : rows) {
        if (row.name.find(only) == std::string::npos) continue;
        bool ok = true;
        auto through = [&](const Module& m) {
            return std::function<void()>([&] { ok &= row.module(m); });
        };
        const std::function<void()> direct = [&] { ok &= row.direct(); };
        const auto times = RoundsOf(rounds, {through(ours), through(hsm), direct}, row.repeat);
        const CallCount sysOurs = counter.PerCall(through(ours), row.repeat, row.calls);
        const CallCount sysHsm = counter.PerCall(through(hsm), row.repeat, row.calls);
        const double t[3] = {MedianOf(times[0]), MedianOf(times[1]), MedianOf(times[2])};
        const double scale = row.bytes ? double(row.bytes) / (1 << 20) : 1.0;
        std::printf("%-42s %11.1f %11.1f %11.1f %9.3f %8.3f %6s %5s %7s  %s%s\n",
                    (row.name + (row.bytes ? " MiB/s" : " op/s")).c_str(), scale / t[0],
                    scale / t[1], scale / t[2], t[2] / t[0], t[1] / t[0],
                    CountText(sysOurs.syscalls).c_str(), CountText(sysOurs.semops).c_str(),
                    CountText(sysHsm.syscalls).c_str(), GoalText(row.goal, sysOurs).c_str(),
                    ok ? "" : "  (an operation failed: not valid)");
        std::fflush(stdout);
        allOk &= ok;
    }
    return allOk;
}

}  // namespace hmbench
