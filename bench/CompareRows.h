// Rows of four columns measured in one run: the same work through our module's C_ functions,
// through SoftHSM2's and with OpenSSL's EVP called directly, once as a caller new to it uses it
// (the algorithm fetched and a context made per operation) and once as a caller that keeps
// them (fetched once, the context reused). Rounds of the four alternate, so that a change of
// machine load touches them alike; each row prints the medians, the ratios ours/OpenSSL (both
// ways) and ours/SoftHSM, and the system calls per C_ function of both modules (one more round
// of each, counted on this thread, not timed).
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
    std::function<bool()> reused;               // the same with OpenSSL's fetched algorithm
                                                // and a reused context
    const SyscallGoal* goal = nullptr;          // ours, per C_ function
};

// Runs the rows whose name contains `only`; false when an operation failed (the row's figures
// are then not valid and say so).
inline bool RunCompareRows(const std::vector<CompareRow>& rows, const Module& ours,
                           const Module& hsm, int rounds, const std::string& only) {
    SyscallCounter counter;
    std::printf("median of %d interleaved rounds; OpenSSL: fetched and a context made per "
                "operation, OSSL reuse: fetched once, the context reused; ours/OSSL, ours/reuse, "
                "ours/HSM: ratios of the speeds; sys, sem: system calls and semaphore operations "
                "per C_ function, counted on this thread%s\n",
                rounds, counter.Ready() ? "" : " (not counted: no tracepoint counter here)");
    std::printf("%-42s %11s %11s %11s %11s %9s %10s %8s %6s %5s %7s  %s\n", "row", "ours",
                "SoftHSM", "OpenSSL", "OSSL reuse", "ours/OSSL", "ours/reuse", "ours/HSM", "sys",
                "sem", "HSM sys", "sys goal (ours)");
    bool allOk = true;
    for (const CompareRow& row : rows) {
        if (row.name.find(only) == std::string::npos) continue;
        bool ok = true;
        auto through = [&](const Module& m) {
            return std::function<void()>([&] { ok &= row.module(m); });
        };
        const std::function<void()> direct = [&] { ok &= row.direct(); };
        const std::function<void()> reused = [&] { ok &= row.reused(); };
        const auto times =
            RoundsOf(rounds, {through(ours), through(hsm), direct, reused}, row.repeat);
        const CallCount sysOurs = counter.PerCall(through(ours), row.repeat, row.calls);
        const CallCount sysHsm = counter.PerCall(through(hsm), row.repeat, row.calls);
        double t[4];
        for (int i = 0; i < 4; ++i) t[i] = MedianOf(times[i]);
        const double scale = row.bytes ? double(row.bytes) / (1 << 20) : 1.0;
        std::printf("%-42s %11.1f %11.1f %11.1f %11.1f %9.3f %10.3f %8.3f %6s %5s %7s  %s%s\n",
                    (row.name + (row.bytes ? " MiB/s" : " op/s")).c_str(), scale / t[0],
                    scale / t[1], scale / t[2], scale / t[3], t[2] / t[0], t[3] / t[0],
                    t[1] / t[0], CountText(sysOurs.syscalls).c_str(),
                    CountText(sysOurs.semops).c_str(),
                    CountText(sysHsm.syscalls).c_str(), GoalText(row.goal, sysOurs).c_str(),
                    ok ? "" : "  (an operation failed: not valid)");
        std::fflush(stdout);
        allOk &= ok;
    }
    return allOk;
}

}  // namespace hmbench
