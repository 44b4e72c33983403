// The time of workloads measured in one run, rounds interleaved, for the benchmarks that print
// the ratio of our code to a direct call.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hmbench {

// The load averages of the last 1, 5 and 15 minutes, as /proc/loadavg gives them: printed with
// a run, since its figures are ratios taken on a machine that others may load.
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Seconds per call of each workload in each of `rounds` rounds, after one warm-up call of each;
// a round calls each workload `repeat` times, one workload after the other, so that a change of
// machine load touches them all alike. result[w][r]: workload w, round r.
inline std::vector<std::vector<double>> RoundsOf(
    int rounds, const std::vector<std::function<void()>>& works, int repeat) {
    auto time = [repeat](const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; ++i) work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count() / repeat;
    };
    for (const auto& work : works) work();  // warm-up
    std::vector<std::vector<double>> times(works.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t w = 0; w < works.size(); ++w) times[w].push_back(time(works[w]));
    }
    return times;
}

// The same for two workloads, ours and a direct call.
inline std::pair<std::vector<double>, std::vector<double>> Rounds(
    int rounds, const std::function<void()>& ours, const std::function<void()>& direct,
    int repeat) {
    auto times = RoundsOf(rounds, {ours, direct}, repeat);
    return {times[0], times[1]};
}

inline double MedianOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return n == 0 ? 0 : n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

// Best time per call of each.
inline std::pair<double, double> Best(int rounds, const std::function<void()>& ours,
                                      const std::function<void()>& direct, int repeat = 1) {
    const auto t = Rounds(rounds, ours, direct, repeat);
    return {*std::min_element(t.first.begin(), t.first.end()),
            *std::min_element(t.second.begin(), t.second.end())};
}

// Median time per call of each: on a loaded machine the ratio of medians is steadier than the
// ratio of best times.
inline std::pair<double, double> Median(int rounds, const std::function<void()>& ours,
                                        const std::function<void()>& direct, int repeat = 1) {
    const auto t = Rounds(rounds, ours, direct, repeat);
    return {MedianOf(t.first), MedianOf(t.second)};
}

}  // namespace hmbench
