// One token, many processes at once, each a role of SoakRoles.h: a long-lived signer, a process
// that logs in and out in a loop beside logged-in writers (a writer of private and public data
// objects, a key generator that signs and destroys), an object loop, a lister and a long-lived
// reader that checks what it lists against the ledgers the writing roles keep. Every call of
// these roles must succeed and every read must match a ledger.
//
// Beside them the soak runs victims, one after the other: processes that log in and out, list
// and write token objects in a loop, and are killed (SIGKILL) in the middle of an exchange with
// the token, so while they hold the token lock, and often inside a write of the store. The
// virtual token's exchange hold tells the driver when: armed for the victim's process id, it
// holds back the reply to the victim's command wrapper past a random number of them (after a
// data-out wrapper, leaving a half command on the device, and after a data-in wrapper, leaving
// an answer unread, in turn) until the victim is gone. A victim's own calls are not counted;
// the roles' calls must all succeed all the same. Once the roles stopped, a fresh checker
// process compares the token with the ledgers (every object a surviving role made is there with
// its value, every destroyed one gone, no half key pair), destroys everything (nothing may
// refuse) and makes, uses and destroys a probe pair.
//
// The program is its own driver: it starts a fresh virtual token (buttons auto-OK), starts
// the roles as child processes of itself, lets them all run for the same time and adds up
// what they report.
//
//   test_p11clients_soak [milliseconds]        the soak; exit 0 only without any failure (CI runs
//                                              it for a few seconds; by hand, for minutes)
//   bench_sharing [milliseconds [rounds]]      signatures per second alone and shared
//   <program> role <name> <module> <pin> <ledger folder>   one role, over stdin and stdout
//
// A role answers "ready" once set up, then for each "go MS" runs for MS milliseconds, or
// until a "stop" line comes (the checker: once), and answers
// "result NAME CALLS FAILED BADSIGS SIGNATURES FINDINGS"; "quit" or "stop" ends it. Failed calls
// and findings go to stderr.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/PipedProcess.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"
#include "tests/p11clients/SoakRoles.h"

namespace {

using Clock = std::chrono::steady_clock;
using soak::Tally;

#ifdef HM_SOAK_BENCH
constexpr bool kBenchBuild = true;
#else
constexpr bool kBenchBuild = false;
#endif
constexpr int kReadyDeadlineMs = 120000;
// The roles run until they are stopped; the soak goes on past its time until it has killed
// this many victims, at most this much longer.
constexpr long kSlackMs = 150000;
constexpr int kMinKills = 4;
// A victim is held at one of its next this many command wrappers of the stage, chosen at random:
// one round of a victim sends some 40 commands, a third of them store writes.
constexpr int kHoldSpread = 30;

// The roles of the soak, and those of the benchmark (the signer first).
const std::vector<std::string> kSoakRoles = {"signer", "login", "objects", "lister",
                                             "writer", "keygen", "reader"};
const std::vector<std::string> kBenchRoles = {"signer", "login", "objects", "lister"};

// A line is waiting on standard input: the driver ends the run early.
bool StopAsked() {
    pollfd in{0, POLLIN, 0};
    return poll(&in, 1, 0) == 1;
}

int RunRole(const std::string& name, const char* module, const std::string& pin,
            const std::string& ledgerDir) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<soak::Role> role = soak::MakeRole(name, pin, ledgerDir);
    if (!role || !soak::LoadModule(module)) {
        std::printf("setup-failed load\n");
        return 1;
    }
    CK_RV rv = role->SetUp();
    if (rv != CKR_OK) {
        std::printf("setup-failed 0x%lx\n", static_cast<unsigned long>(rv));
        soak::f->C_Finalize(nullptr);
        return 1;
    }
    std::printf("ready\n");
    std::string line;
    while (std::getline(std::cin, line) && line.rfind("go ", 0) == 0) {
        const auto end = Clock::now() + std::chrono::milliseconds(std::atol(line.c_str() + 3));
        role->Counts() = Tally{};
        if (role->Once()) {
            role->Run();
        } else {
            while (Clock::now() < end && !StopAsked()) role->Run();
        }
        const Tally& t = role->Counts();
        std::printf("result %s %lu %lu %lu %lu %lu\n", name.c_str(), t.calls, t.failed,
                    t.badSignatures, t.signatures, t.stale);
    }
    soak::f->C_Finalize(nullptr);
    return 0;
}

// ---- the driver --------------------------------------------------------------------------

// A role in a child process of this program, on pipes.
class RoleProcess : public hmtest::PipedProcess {
public:
    RoleProcess(const std::string& role, const std::string& module, const std::string& pin,
                const std::string& ledgerDir)
        : PipedProcess("/proc/self/exe", {"soak-role", "role", role, module, pin, ledgerDir}) {}
    ~RoleProcess() {
        Send("quit");
        CloseInput();
        // A role that does not end by itself within its deadline is killed.
        Reap(10000);
    }
};

struct RoleResult {
    std::string name;
    Tally tally;
    bool reported = false;
};

bool ParseResult(const std::string& line, RoleResult* out) {
    std::istringstream words(line);
    std::string word;
    words >> word >> out->name >> out->tally.calls >> out->tally.failed >>
        out->tally.badSignatures >> out->tally.signatures >> out->tally.stale;
    out->reported = word == "result" && !words.fail();
    return out->reported;
}

void StartTogether(const std::vector<RoleProcess*>& roles, long ms) {
    for (RoleProcess* role : roles) role->Send("go " + std::to_string(ms));
}

// The results of roles that run for `ms` more at the most.
std::vector<RoleResult> Collect(const std::vector<RoleProcess*>& roles, long ms) {
    std::vector<RoleResult> results;
    for (RoleProcess* role : roles) {
        RoleResult result;
        const std::string line = role->ReadLine(static_cast<int>(ms) + kReadyDeadlineMs);
        if (!ParseResult(line, &result)) {
            std::fprintf(stderr, "a role answered '%s'\n", line.c_str());
            if (line == "EOF") {
                const int status = role->Wait();
                std::fprintf(stderr, "  it ended with status %d, signal %d\n",
                             WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                             WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            }
        }
        results.push_back(result);
    }
    return results;
}

// Runs the given roles for `ms` at once and collects their results.
std::vector<RoleResult> RunTogether(const std::vector<RoleProcess*>& roles, long ms) {
    StartTogether(roles, ms);
    return Collect(roles, ms);
}

// A folder of its own for the roles' ledgers, removed with its files at the end.
class LedgerFolder {
public:
    LedgerFolder() {
        char pattern[] = "/tmp/hm-soak-XXXXXX";
        if (mkdtemp(pattern) != nullptr) m_path = pattern;
    }
    ~LedgerFolder() {
        if (m_path.empty()) return;
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink((m_path + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

struct Driver {
    VirtualTokenProcess token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    std::string module = HM_SOAK_MODULE;
    std::string pin;
    LedgerFolder ledger;
    std::vector<std::unique_ptr<RoleProcess>> roles;

    bool Start(const std::vector<std::string>& names) {
        pin = hmtest::TestUserPin();
        std::string error;
        if (ledger.Path().empty()) {
            std::fprintf(stderr, "no folder for the ledgers\n");
            return false;
        }
        if (!token.Start(&error)) {
            std::fprintf(stderr, "virtual token: %s\n", error.c_str());
            return false;
        }
        token.Control("buttons auto-ok");
        // The roles start together: their module instances initialise at the same moment.
        for (const std::string& name : names) roles.push_back(Role(name));
        bool ready = true;
        for (size_t i = 0; i < roles.size(); ++i) {
            const std::string line = roles[i]->ReadLine(kReadyDeadlineMs);
            if (line != "ready") {
                std::fprintf(stderr, "role %s not ready: %s\n", names[i].c_str(), line.c_str());
                ready = false;
            }
        }
        return ready;
    }
    std::unique_ptr<RoleProcess> Role(const std::string& name) {
        return std::make_unique<RoleProcess>(name, module, pin, ledger.Path());
    }
    std::vector<RoleProcess*> All() {
        std::vector<RoleProcess*> all;
        for (auto& role : roles) all.push_back(role.get());
        return all;
    }
};

// Starts victims one after the other until `end` has passed and kMinKills were killed (at
// most until `cap`), each killed inside an exchange; the number of kills, or -1 when a victim
// did not get ready or was never caught inside an exchange.
int KillVictims(Driver& driver, Clock::time_point end, Clock::time_point cap) {
    std::mt19937 random(std::random_device{}());
    int kills = 0;
    while ((Clock::now() < end || kills < kMinKills) && Clock::now() < cap) {
        std::unique_ptr<RoleProcess> victim = driver.Role("victim");
        const std::string ready = victim->ReadLine(kReadyDeadlineMs);
        if (ready != "ready") {
            std::fprintf(stderr, "victim not ready: %s\n", ready.c_str());
            return -1;
        }
        const char* stage = kills % 2 == 0 ? "out" : "in";
        const int skip = std::uniform_int_distribution<int>(0, kHoldSpread - 1)(random);
        driver.token.Control("hold " + std::to_string(victim->Pid()) + " " + stage + " " +
                             std::to_string(skip));
        victim->Send("go " + std::to_string(kSlackMs));
        const std::string held = "OK held " + std::to_string(victim->Pid());
        if (!hmtest::WaitUntil([&] { return driver.token.Control("held") == held; },
                               kReadyDeadlineMs)) {
            std::fprintf(stderr, "victim never caught inside an exchange\n");
            return -1;
        }
        victim->Kill9();
        ++kills;
    }
    return kills;
}

// The token against the ledgers, once every role stopped, by a fresh process; its findings, or
// -1 when it did not report.
long CheckLedgers(Driver& driver, unsigned long* failed) {
    std::unique_ptr<RoleProcess> checker = driver.Role("checker");
    if (checker->ReadLine(kReadyDeadlineMs) != "ready") return -1;
    RoleResult result = RunTogether({checker.get()}, 0)[0];
    if (!result.reported) return -1;
    *failed += result.tally.failed;
    return static_cast<long>(result.tally.stale);
}

int RunSoak(long ms) {
    Driver driver;
    if (!driver.Start(kSoakRoles)) return 1;
    // The roles run until the victims are done with: a slow machine kills fewer per second.
    const Clock::time_point start = Clock::now();
    StartTogether(driver.All(), ms + kSlackMs);
    const int kills = KillVictims(driver, start + std::chrono::milliseconds(ms),
                                  start + std::chrono::milliseconds(ms + kSlackMs / 2));
    for (RoleProcess* role : driver.All()) role->Send("stop");
    unsigned long calls = 0, failed = 0, bad = 0, stale = 0;
    for (const RoleResult& r : Collect(driver.All(), 0)) {
        if (!r.reported) return 1;
        std::printf("%-8s %8lu calls %6lu failed %4lu signatures that do not verify %4lu stale reads\n",
                    r.name.c_str(), r.tally.calls, r.tally.failed, r.tally.badSignatures,
                    r.tally.stale);
        calls += r.tally.calls;
        failed += r.tally.failed;
        bad += r.tally.badSignatures;
        stale += r.tally.stale;
    }
    std::printf("all      %8lu calls %6lu failed %4lu signatures that do not verify %4lu stale reads\n",
                calls, failed, bad, stale);
    std::printf("victims  %8d killed inside an exchange\n", kills);
    unsigned long checkFailed = 0;
    const long findings = CheckLedgers(driver, &checkFailed);
    std::printf("ledger check: %ld findings, %lu failed calls\n", findings, checkFailed);
    return failed == 0 && bad == 0 && stale == 0 && calls > 0 && kills >= kMinKills &&
                   findings == 0 && checkFailed == 0
               ? 0
               : 1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double SignaturesPerSecond(const RoleResult& signer, long ms) {
    return signer.tally.signatures * 1000.0 / static_cast<double>(ms);
}

// Rounds of the signer alone and of all four together, taken in turn so that a change of
// machine load touches both alike; medians of the rounds and their ratio.
int RunBench(long ms, int rounds) {
    Driver driver;
    if (!driver.Start(kBenchRoles)) return 1;
    std::vector<double> alone, shared;
    unsigned long failed = 0;
    std::vector<RoleResult> beside;
    for (int r = 0; r < rounds; ++r) {
        const std::vector<RoleResult> one = RunTogether({driver.roles[0].get()}, ms);
        const std::vector<RoleResult> all = RunTogether(driver.All(), ms);
        if (!one[0].reported || !all[0].reported) return 1;
        alone.push_back(SignaturesPerSecond(one[0], ms));
        shared.push_back(SignaturesPerSecond(all[0], ms));
        failed += one[0].tally.failed;
        for (const RoleResult& result : all) failed += result.tally.failed + result.tally.badSignatures;
        beside = all;
    }
    const double a = Median(alone), s = Median(shared);
    std::printf("on-token RSA-2048 signatures (CKM_SHA256_RSA_PKCS), %ld ms each, median of %d "
                "rounds taken in turn:\n", ms, rounds);
    std::printf("  signer alone                  %8.1f signatures/s\n", a);
    std::printf("  signer with three others      %8.1f signatures/s\n", s);
    std::printf("  ratio shared/alone            %8.2f   (goal: at least 0.20)\n", a > 0 ? s / a : 0.0);
    for (size_t i = 1; i < beside.size(); ++i) {
        std::printf("  %-8s %8lu calls beside it in the last round, %lu failed\n",
                    beside[i].name.c_str(), beside[i].tally.calls, beside[i].tally.failed);
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "role") == 0)
        return RunRole(argv[2], argv[3], argv[4], argv[5]);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One source, two programs; both entries are compiled in each, so neither is unused.
    const long ms = argc > 1 ? std::atol(argv[1]) : kBenchBuild ? 3000 : 4000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    return kBenchBuild ? RunBench(ms, rounds) : RunSoak(ms);
}
