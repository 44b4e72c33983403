// What sharing the token costs: on-token signatures per second of one client alone and with a
// login loop, an object loop and a lister beside it, each in its own process on one fresh
// virtual token (the soak's roles, tests/p11clients/SoakClient.cpp, run by
// hm_bench_sharing_roles). Rounds of the signer alone and of all four together are taken in
// turn, so that a change of machine load touches both alike; a run gives the ratio of their
// medians, and several runs, each printed with the load average it began and ended with, give
// the median ratio and its spread.
//
// Each round also tells where the token's capacity went. From the virtual token's counters:
// the bus round trips (command exchanges) and the interface claims, per signature; every hold
// of the token lock that reaches the wire claims the interface, so a claim is the token passing
// to a process (the hand-offs among processes are at most the claims). From the kernel, for
// the signer's threads: the time spent waiting on a run queue for a processor, and the sleeps
// (voluntary context switches: waits for the token lock and for the token's answers), per
// signature; and the run-queue time of all four processes in the round.
//
// Usage: tests/isolate.sh build/plain/bench/bench_sharing [ms per round [rounds [runs [module]]]]
//        2>/dev/null   (module: another build's libHollowmere.so; default this build's)
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

constexpr int kReadyDeadlineMs = 120000;
constexpr const char* kRoles[] = {"signer", "login", "objects", "lister"};

// A soak role in a process of its own, on pipes.
class Role : public hmtest::PipedProcess {
public:
    Role(const std::string& name, const std::string& module, const std::string& pin)
        : PipedProcess(HM_SHARING_ROLES, {"sharing-role", "role", name, module, pin}) {}
    ~Role() {
        Send("quit");
        CloseInput();
        Reap(10000);
    }
};

// What a role reports for a round.
struct Result {
    unsigned long calls = 0, failed = 0, badSignatures = 0, signatures = 0;
    bool reported = false;
};

Result Parse(const std::string& line) {
    Result r;
    std::istringstream words(line);
    std::string word, name;
    words >> word >> name >> r.calls >> r.failed >> r.badSignatures >> r.signatures;
    r.reported = word == "result" && !words.fail();
    return r;
}

// The kernel's view of a process's threads: time waiting on a run queue and sleeps.
struct Waits {
    double runQueueNs = 0;
    double sleeps = 0;
};

Waits WaitsOf(pid_t pid) {
    Waits w;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return w;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        double run = 0, wait = 0;
        if (schedstat >> run >> wait) w.runQueueNs += wait;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) w.sleeps += atof(line.c_str() + 24);
        }
    }
    closedir(dir);
    return w;
}


// One round's figures.
struct Round {
    double signaturesPerSecond = 0;
    double busTripsPerSignature = 0, claimsPerSignature = 0;
    double signerRunQueueUsPerSignature = 0, signerSleepsPerSignature = 0;
    double allRunQueueMs = 0;
    unsigned long othersCalls = 0;
};

class Bench {
public:
    bool Start(const std::string& module) {
        std::string error;
        if (!m_token.Start(&error)) {
            std::fprintf(stderr, "virtual token: %s\n", error.c_str());
            return false;
        }
        m_token.Control("buttons auto-ok");
        const std::string pin = hmtest::TestUserPin();
        for (const char* name : kRoles) {
            m_roles.push_back(std::make_unique<Role>(name, module, pin));
        }
        for (auto& role : m_roles) {
            const std::string line = role->ReadLine(kReadyDeadlineMs);
            if (line != "ready") {
                std::fprintf(stderr, "a role is not ready: %s\n", line.c_str());
                return false;
            }
        }
        return true;
    }

    // The signer alone (`all` false) or with the three others, for `ms`; false on a failure.
    bool RunRound(bool all, long ms, Round* out) {
        const size_t count = all ? m_roles.size() : 1;
        const long commands = m_token.Stat("commands"), claims = m_token.Stat("opens");
        std::vector<Waits> before;
        for (size_t i = 0; i < count; ++i) before.push_back(WaitsOf(m_roles[i]->Pid()));
        for (size_t i = 0; i < count; ++i) m_roles[i]->Send("go " + std::to_string(ms));
        std::vector<Result> results;
        for (size_t i = 0; i < count; ++i) {
            results.push_back(Parse(m_roles[i]->ReadLine(static_cast<int>(ms) + kReadyDeadlineMs)));
        }
        double allWaitNs = 0;
        Waits signer{};
        for (size_t i = 0; i < count; ++i) {
            const Waits after = WaitsOf(m_roles[i]->Pid());
            allWaitNs += after.runQueueNs - before[i].runQueueNs;
            if (i == 0)
                signer = {after.runQueueNs - before[i].runQueueNs, after.sleeps - before[i].sleeps};
        }
        for (const Result& r : results) {
            if (!r.reported) return false;
            m_failed += r.failed + r.badSignatures;
        }
        const double signatures = std::max<double>(1, double(results[0].signatures));
        out->signaturesPerSecond = double(results[0].signatures) * 1000.0 / double(ms);
        out->busTripsPerSignature = double(m_token.Stat("commands") - commands) / signatures;
        out->claimsPerSignature = double(m_token.Stat("opens") - claims) / signatures;
        out->signerRunQueueUsPerSignature = signer.runQueueNs / 1e3 / signatures;
        out->signerSleepsPerSignature = signer.sleeps / signatures;
        out->allRunQueueMs = allWaitNs / 1e6;
        out->othersCalls = 0;
        for (size_t i = 1; i < results.size(); ++i) out->othersCalls += results[i].calls;
        return true;
    }

    unsigned long Failed() const { return m_failed; }

private:
    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    std::vector<std::unique_ptr<Role>> m_roles;
    unsigned long m_failed = 0;
};

// The medians of a field over rounds.
template <typename Field>
double MedianOf(const std::vector<Round>& rounds, Field field) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(r.*field);
    return hmbench::MedianOf(values);
}

void PrintWhere(const char* name, const std::vector<Round>& rounds, long ms) {
    std::printf("    %-8s %8.1f %10.1f %8.2f %14.0f %12.2f %14.0f %14.0f\n", name,
                MedianOf(rounds, &Round::signaturesPerSecond),
                MedianOf(rounds, &Round::busTripsPerSignature),
                MedianOf(rounds, &Round::claimsPerSignature),
                MedianOf(rounds, &Round::signerRunQueueUsPerSignature),
                MedianOf(rounds, &Round::signerSleepsPerSignature),
                MedianOf(rounds, &Round::allRunQueueMs) * 1000.0 / double(ms),
                MedianOf(rounds, &Round::othersCalls) * 1000.0 / double(ms));
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long ms = argc > 1 ? std::max(100L, std::atol(argv[1])) : 3000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string module = argc > 4 ? argv[4] : HM_BENCH_MODULE;
    std::printf(
        "on-token RSA-2048 signatures (CKM_SHA256_RSA_PKCS) of the signer alone and with "
        "three others beside it; %ld ms a round, %d rounds of each taken in turn a run, "
        "%d runs\n",
        ms, rounds, runs);
    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        const std::string loadBefore = hmbench::LoadAverage();
        Bench bench;
        if (!bench.Start(module)) return 1;
        std::vector<Round> alone, shared;
        for (int r = 0; r < rounds; ++r) {
            Round one, all;
            if (!bench.RunRound(false, ms, &one) || !bench.RunRound(true, ms, &all)) return 1;
            alone.push_back(one);
            shared.push_back(all);
        }
        const double a = MedianOf(alone, &Round::signaturesPerSecond);
        const double s = MedianOf(shared, &Round::signaturesPerSecond);
        const double ratio = a > 0 ? s / a : 0.0;
        ratios.push_back(ratio);
        std::printf("run %d: load average %s at its start, %s at its end; shared/alone %.2f%s\n",
                    run, loadBefore.c_str(), hmbench::LoadAverage().c_str(), ratio,
                    bench.Failed() ? "  (a call failed: not valid)" : "");
        std::printf("    %-8s %8s %10s %8s %14s %12s %14s %14s\n", "", "sig/s", "bus trips",
                    "claims", "run queue us", "sleeps", "all run queue", "others' calls");
        std::printf("    %-8s %8s %10s %8s %14s %12s %14s %14s\n", "", "", "per sig", "per sig",
                    "signer per sig", "signer/sig", "ms per s", "per s");
        PrintWhere("alone", alone, ms);
        PrintWhere("shared", shared, ms);
        if (bench.Failed() != 0) return 1;
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "shared/alone over %d runs: median %.2f, spread %.2f to %.2f   (goal: at least "
        "0.20)\n",
        runs, hmbench::MedianOf(ratios), sorted.front(), sorted.back());
    return 0;
}
