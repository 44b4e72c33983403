// The best time of two workloads measured in one run, for the benchmarks that print the ratio
// of our code to a direct call.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace hmbench {

// Best time per call of `rounds` rounds of each, in seconds, after one warm-up call of each;
// a round calls the work `repeat` times. The two alternate round by round so that a change of
// machine load touches both alike.
inline std::pair<double, double> Best(int rounds, const std::function<void()>& ours,
                                      const std::function<void()>& direct, int repeat = 1) {
    auto time = [repeat](const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; ++i) work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count() / repeat;
    };
    ours();  // warm-up
    direct();
    double bestOurs = 1e9, bestDirect = 1e9;
    for (int i = 0; i < rounds; ++i) {
        bestOurs = std::min(bestOurs, time(ours));
        bestDirect = std::min(bestDirect, time(direct));
    }
    return {bestOurs, bestDirect};
}

}  // namespace hmbench
