// The model test: two shared states on one virtual token, each with worker processes whose
// threads make random token writes of every kind, use their keys, log out and finalize
// (ModelClient.cpp), while the virtual token meets one-shot transport faults and the gap hook at
// random moments, and workers are killed inside an exchange with the token (a new worker takes
// up their objects). Side B's processes share one IPC namespace of their own (unshare --ipc), so
// each side works from its own shared state and only the token arbitrates. Every call goes into
// a ledger (ModelLedger.h); once the workers ended, fresh processes of both sides list the token
// and sign with each private key, and the checker (ModelCheck.h) holds the ledger against them,
// against the token's own files (no blocks overlap, no two key blocks name one key slot, none
// skipped) and against the module's records of skipped blocks and keys that are not their own.
// Then the judge is checked against itself on the run's own ledger (ModelPlants.cpp): each
// thing it forgives within bounds, planted beyond them, must be found.
//
//   test_p11clients_model [milliseconds [seed]]
//   test_p11clients_model judge FOLDER      (a run kept with HM_MODEL_LEDGER, judged again)
//
// The seed also comes from HM_MODEL_SEED; an empty folder in HM_MODEL_LEDGER keeps the run (the
// ledger, the module's warnings, the fresh processes' listings, the token's files) and every
// finding in full ("findings") after the run. Controls of the
// checker: HM_MODEL_ONE_STATE=1 runs side B's processes in side A's shared state,
// HM_MODEL_NO_FAULTS=1 arms no fault and no gap.
//
// Every decision is drawn from the seed: the workers' calls (each thread's random generator is
// seeded from it) and the driver's faults and gaps. Threads of several processes meet on one
// token, so a seed gives the same calls and faults, not the same interleaving. Each finding is
// printed with the calls it concerns; the exit code is 1 when there is any.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11_vendor.h"
#include "store/StoreLayout.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/TestBytes.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"
#include "tests/p11clients/ModelCheck.h"
#include "tests/p11clients/ModelClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The workers of each side, and their threads.
constexpr int kProcessesPerSide = 2;
constexpr int kThreadsPerProcess = 3;
// Generous: a worker's setup or its last calls on a loaded machine (a call may wait 120 s for
// the interface another state holds).
constexpr int kDeadlineMs = 300000;
constexpr int kFindingsShown = 12;
constexpr int kSkipped = 77;  // CTest's SKIP_RETURN_CODE

// ---- the faults

// Commands a fault is aimed at (CLA INS of the plain command), the write paths more often: store
// writes, key writes, key generations, the read of a key slot's public half, reads, key uses,
// file selections.
struct AimedCommand {
    const char* header;
    unsigned weight;
};
const AimedCommand kCommands[] = {{"80D6", 4}, {"803C", 3}, {"0046", 2}, {"80E6", 2},
                                  {"80B0", 1}, {"0022", 1}, {"002A", 1}, {"00A4", 1}};
const char* const kWriteFaults[] = {"write-abort", "write-timeout"};
const char* const kOtherFaults[] = {"read-timeout", "read-abort",   "stall",
                                    "bad-csw",      "empty-answer", "status-stall"};

// The quiet rounds: each a few steps of two threads, one of each side, with every other thread
// holding still, so no other write comes between them. A step with a fault has its process
// meet it with the gap hook ("S": a skip of 0 to 2 of the commands it is aimed at), and the other
// side's step `inGap` falls into the gap.
struct QuietStep {
    bool other;  // the other side's thread
    const char* step;
    const char* fault = nullptr;
    const char* inGap = nullptr;
};
struct QuietRound {
    const char* name;
    unsigned weight;
    std::vector<QuietStep> steps;
};
const QuietRound kQuietRounds[] = {
    // The other state destroys x and makes y of its length in its place: the information file
    // may stay as it was, and the lister's write must still see the change.
    {"replacement", 2, {{false, "keep"}, {true, "check"}, {false, "replace"}, {true, "check"}}},
    // A move between areas meets a fault before one of its store writes (the public directory's
    // is one of three) while the other state writes.
    {"move",
     3,
     {{false, "keep"},
      {false, "private", "fault write-abort 1 S before 80D6", "check"},
      {true, "check"},
      {false, "check"}}},
    // An import meets a fault before its key write while the other state generates a pair.
    {"import",
     1,
     {{false, "import", "fault write-abort 1 0 before 803C", "generate"}, {true, "check"}}},
    // Two generations at once, the first meeting a fault on a key slot's read.
    {"generation",
     1,
     {{false, "generate", "fault write-abort 1 S before 80E6", "generate"}, {true, "check"}}},
};

struct Chaos {
    long faults = 0, gapsArmed = 0, gapsOpened = 0;
    long kills = 0, killsMissed = 0;  // workers killed inside an exchange; holds never met
    std::map<std::string, long> quietRounds, quietGaps;  // by round
    std::map<std::string, long> gapPids;
};

std::string SelfPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

bool Set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool OwnIpcAllowed() { return std::system("/usr/bin/unshare --ipc true >/dev/null 2>&1") == 0; }

class Driver {
public:
    Driver(long ms, uint64_t seed) : m_ms(ms), m_seed(seed), m_random(seed) {}

    int Run() {
        std::printf("model test: seed %llu, %ld ms, %d processes of %d threads on each side%s%s\n",
                    static_cast<unsigned long long>(m_seed), m_ms, kProcessesPerSide,
                    kThreadsPerProcess, Set("HM_MODEL_ONE_STATE") ? ", one shared state" : "",
                    Set("HM_MODEL_NO_FAULTS") ? ", no faults" : "");
        if (!Set("HM_MODEL_ONE_STATE") && !OwnIpcAllowed()) {
            std::printf("skipped: an IPC namespace of its own is refused here (unshare --ipc)\n");
            return kSkipped;
        }
        if (!Start()) return 1;
        RunWorkers();
        Probe();
        SaveTokenFiles();
        model::Run run;
        std::string error;
        if (!model::LoadRun(m_dir, &run, &error)) {
            m_findings.Add("run not kept", error);
        } else {
            model::JudgeRun(run, &m_findings);
        }
        Report();
        // The judge against itself, on this run's own ledger.
        const size_t misjudged = m_findings.Count() == 0 ? model::CheckThePlants(run, stdout) : 0;
        if (misjudged != 0)
            std::printf("model test: the judge misjudged %zu planted entries\n", misjudged);
        return m_findings.Count() == 0 && misjudged == 0 ? 0 : 1;
    }

private:
    bool Start() {
        // HM_MODEL_LEDGER names an empty folder that keeps the ledger and the module's records
        // after the run (the test's own /tmp goes with its namespaces).
        char pattern[] = "/tmp/hm-model-XXXXXX";
        const char* kept = std::getenv("HM_MODEL_LEDGER");
        if (kept != nullptr && *kept != 0) {
            m_dir = kept;
            m_kept = true;
        } else if (mkdtemp(pattern) != nullptr) {
            m_dir = pattern;
        } else {
            return Fail("no folder for the ledger");
        }
        m_self = SelfPath();
        // Side B's one IPC namespace, kept by a process of its own: every process of side B
        // (its workers, its fresh process at the end) enters it, so side B is one shared state.
        if (!Set("HM_MODEL_ONE_STATE")) {
            m_apart = std::make_unique<hmtest::PipedProcess>(
                std::vector<std::string>{"/usr/bin/unshare", "--ipc", "/bin/sh", "-c", "echo ready; exec cat"});
            if (m_apart->ReadLine(kDeadlineMs) != "ready")
                return Fail("side B's IPC namespace was not made");
        }
        std::string error;
        if (!m_token.StartPressingOk(&error)) return Fail("virtual token: " + error);
        hmtest::PipedProcess setup(Command("A", {"setup", HM_MODEL_MODULE, m_dir, "A"}));
        const std::string ready = setup.ReadLine(kDeadlineMs);
        if (ready != "ready") return Fail("the unwrapping pairs were not made: " + ready);
        setup.Wait();
        m_ledger = std::make_unique<model::LedgerWriter>(m_dir, "driver", "-");
        for (size_t i = 0; i < 2 * kProcessesPerSide; ++i) m_workers.push_back(Worker(i, 0));
        for (auto& w : m_workers) {
            const std::string line = w->ReadLine(kDeadlineMs);
            if (line != "ready") return Fail("a worker did not get ready: " + line);
        }
        return true;
    }

    // Worker i (A0, A1, B0, B1); a later generation replaces a killed one and takes up its
    // threads' objects from their ledgers.
    std::unique_ptr<hmtest::PipedProcess> Worker(size_t i, int generation) {
        const std::string side = i < kProcessesPerSide ? "A" : "B";
        const size_t index = i % kProcessesPerSide;
        const uint64_t seed = m_seed * 1315423911u + uint64_t(side[0]) * 131u + index +
                              uint64_t(generation) * 7919u;
        std::vector<std::string> args = {"worker", HM_MODEL_MODULE, m_dir, side,
                                         std::to_string(index), std::to_string(kThreadsPerProcess),
                                         std::to_string(seed)};
        if (generation > 0) args.push_back("adopt");
        auto w = std::make_unique<hmtest::PipedProcess>(Command(side, args));
        m_names[std::to_string(w->Pid())] = side + std::to_string(index);
        return w;
    }

    // A worker killed inside an exchange with the token (the token holds back the reply to one
    // of its next command wrappers until it hangs up), and a new one in its place that takes up
    // its threads' objects. False where the new one does not start.
    bool KillWorker() {
        m_token.Control("clear-faults");
        const size_t i = Pick(m_workers.size());
        std::unique_ptr<hmtest::PipedProcess>& w = m_workers[i];
        const std::string pid = std::to_string(w->Pid());
        m_token.Control(std::string("hold ") + pid + (Pick(2) == 0 ? " out " : " in ") +
                        std::to_string(Pick(12)) + " 30");
        const bool held = hmtest::WaitUntil(
            [&] { return m_token.Control("held") == "OK held " + pid; }, 5000);
        if (!held) {
            m_token.Control("release");
            ++m_chaos.killsMissed;
            return true;
        }
        w->Kill9();
        model::Record kill;
        kill.op = "kill";
        kill.object = "-";
        kill.t0 = kill.t1 = model::NowMicros();
        kill.fields["pid"] = pid;
        kill.fields["worker"] = m_names[pid];
        m_ledger->Write(kill);
        ++m_chaos.kills;
        Log("killed worker " + m_names[pid] + " (pid " + pid + ") inside an exchange");
        w = Worker(i, int(++m_generations[i]));
        const std::string ready = w->ReadLine(kDeadlineMs);
        if (ready != "ready") {
            m_findings.Add("worker did not start", "the replacement of worker " + m_names[pid] +
                                                       " answered '" + ready + "'");
            return false;
        }
        w->Send("go");
        return true;
    }

    // The program in a role; side B's in side B's IPC namespace.
    std::vector<std::string> Command(const std::string& side, std::vector<std::string> args) {
        std::vector<std::string> words;
        if (side == "B" && m_apart)
            words = {"/usr/bin/nsenter", "--target", std::to_string(m_apart->Pid()), "--ipc"};
        words.push_back(m_self);
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

    void RunWorkers() {
        for (auto& w : m_workers) w->Send("go");
        const auto end = Clock::now() + std::chrono::milliseconds(m_ms);
        while (Clock::now() < end) {
            const int pause = std::uniform_int_distribution<int>(100, 800)(m_random);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (Clock::now() >= end) break;
            const unsigned what = Pick(16);
            if (what >= 12) {
                if (!RunQuietRound()) break;
            } else if (what == 11) {
                if (!KillWorker()) break;
            } else if (!Set("HM_MODEL_NO_FAULTS")) {
                if (what < 4)
                    ArmFault();
                else
                    Gap();
            }
        }
        m_token.Control("gap-end");
        m_token.Control("clear-faults");
        for (auto& w : m_workers) w->Send("stop");
        for (auto& w : m_workers) {
            const std::string pid = std::to_string(w->Pid());
            const std::string line = w->ReadLine(kDeadlineMs);
            std::istringstream words(line);
            std::string done;
            unsigned long calls = 0, failed = 0;
            if (words >> done >> calls >> failed && done == "done") {
                m_calls += calls;
                m_failed += failed;
                std::printf("worker %s (pid %s): %lu calls, %lu answered an error\n",
                            m_names[pid].c_str(), pid.c_str(), calls, failed);
                w->Wait();
                continue;
            }
            if (line == "EOF") {
                const int status = w->Wait();
                m_findings.Add("worker died",
                               "worker " + m_names[pid] + " (pid " + pid + ") ended: exit " +
                                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                   ", signal " +
                                   std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
            } else {
                m_findings.Add("worker hung", "worker " + m_names[pid] + " (pid " + pid +
                                                  ") did not stop: " + line);
            }
        }
        m_workers.clear();
    }

    unsigned Pick(unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random);
    }
    template <class Row, size_t N>
    const Row& PickRow(const Row (&rows)[N]) {
        return model::PickRow(rows, m_random);
    }

    // One fault of a random kind, aimed at a random command.
    std::string FaultLine(bool write) {
        const char* kind = write || Pick(2) == 0 ? kWriteFaults[Pick(2)] : kOtherFaults[Pick(6)];
        const bool isWrite = std::strncmp(kind, "write", 5) == 0;
        const std::string where = isWrite && Pick(2) == 0 ? " before " : " after ";
        return std::string("fault ") + kind + " 1 " + std::to_string(Pick(3)) + where +
               PickRow(kCommands).header;
    }

    void ArmFault() {
        m_token.Control("clear-faults");
        const std::string line = FaultLine(false);
        if (m_token.Control(line).rfind("OK", 0) == 0) ++m_chaos.faults;
        Log(line);
    }

    // A write fault, and the gap hook on whichever process it meets: that process's recovery
    // finds the interface claimed while the others go on, for a random while.
    void Gap() {
        m_token.Control("clear-faults");
        const std::string line = FaultLine(true);
        if (m_token.Control("gap any").rfind("OK", 0) != 0 ||
            m_token.Control(line).rfind("OK", 0) != 0)
            return;
        ++m_chaos.gapsArmed;
        std::string gapped;
        const bool opened = hmtest::WaitUntil(
            [&] {
                gapped = m_token.Control("gapped");
                return gapped.rfind("OK refusing ", 0) == 0 &&
                       gapped.rfind("OK refusing 0 ", 0) != 0;
            },
            3000);
        if (opened) {
            ++m_chaos.gapsOpened;
            const std::string pid = gapped.substr(gapped.rfind(' ') + 1);
            ++m_chaos.gapPids[m_names.count(pid) ? m_names[pid] : pid];
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + Pick(400)));
        }
        m_token.Control("gap-end");
        Log(line + " with the gap" + (opened ? " (" + gapped + ")" : " (not met)"));
    }

    void Log(const std::string& what) {
        if (std::getenv("HM_MODEL_VERBOSE") != nullptr)
            std::printf("%llu us: %s\n", static_cast<unsigned long long>(model::NowMicros()),
                        what.c_str());
    }

    // A quiet round (kQuietRounds): every worker's threads hold still but a thread of one side
    // and one of the other, which take the round's steps in turn; a step with a fault runs with
    // the gap hook on its process, and the other side's step of the row falls into the gap.
    bool RunQuietRound() {
        const QuietRound& round = PickRow(kQuietRounds);
        m_token.Control("clear-faults");
        bool ok = true;
        for (auto& w : m_workers) ok = ok && Ask(*w, "quiet", "still");
        const size_t first = Pick(m_workers.size());
        const size_t other =
            (1 - first / kProcessesPerSide) * kProcessesPerSide + Pick(kProcessesPerSide);
        const std::string threads[2] = {" " + std::to_string(Pick(kThreadsPerProcess)) + " ",
                                        " " + std::to_string(Pick(kThreadsPerProcess)) + " "};
        for (const QuietStep& step : round.steps) {
            if (!ok) break;
            hmtest::PipedProcess& w = *m_workers[step.other ? other : first];
            const std::string line = "step" + threads[step.other ? 1 : 0] + step.step;
            if (step.fault == nullptr || Set("HM_MODEL_NO_FAULTS")) {
                ok = Ask(w, line, "stepped");
                continue;
            }
            std::string fault = step.fault;
            const size_t skip = fault.find('S');
            if (skip != std::string::npos) fault[skip] = char('0' + Pick(3));
            m_token.Control("gap " + std::to_string(w.Pid()));
            m_token.Control(fault);
            w.Send(line);
            // Until the gap opens, or the step ends without meeting the fault (its write was
            // refused before, say).
            std::string answer = "TIMEOUT";
            bool opened = false;
            for (const auto until = Clock::now() + std::chrono::seconds(30);
                 answer == "TIMEOUT" && !opened && Clock::now() < until;) {
                const std::string gapped = m_token.Control("gapped");
                opened = gapped.rfind("OK refusing ", 0) == 0 && gapped != "OK refusing 0";
                if (!opened) answer = w.ReadLine(5);
            }
            if (opened) {
                ++m_chaos.quietGaps[round.name];
                ok = Ask(*m_workers[other], "step" + threads[1] + step.inGap, "stepped");
            }
            m_token.Control("gap-end");
            m_token.Control("clear-faults");
            if (answer == "TIMEOUT") answer = w.ReadLine(kDeadlineMs);
            if (answer != "stepped") ok = Hung(w, line, answer);
        }
        for (auto& w : m_workers) ok = ok && Ask(*w, "loud", "loud");
        if (ok) ++m_chaos.quietRounds[round.name];
        return ok;
    }

    bool Ask(hmtest::PipedProcess& w, const std::string& line, const std::string& answer) {
        w.Send(line);
        const std::string got = w.ReadLine(kDeadlineMs);
        return got == answer || Hung(w, line, got);
    }
    bool Hung(hmtest::PipedProcess& w, const std::string& line, const std::string& answer) {
        const std::string pid = std::to_string(w.Pid());
        m_findings.Add("worker hung", "worker " + m_names[pid] + " (pid " + pid + ") answered '" +
                                          answer + "' to '" + line + "'");
        return false;
    }

    // Fresh processes of both sides: what each lists and how each private key signs, kept in
    // the folder for the judge ("probe-A", "probe-B").
    void Probe() {
        for (const char* side : {"A", "B"}) {
            hmtest::PipedProcess probe(Command(side, {"probe", HM_MODEL_MODULE, m_dir, side}));
            std::ofstream out(m_dir + "/probe-" + side);
            for (;;) {
                const std::string line = probe.ReadLine(kDeadlineMs);
                out << line << "\n";
                const std::string what = line.substr(0, line.find(' '));
                if (what != "obj" && what != "sig") break;
            }
            probe.Wait();
        }
    }

    // The token's files at the end, kept in the folder for the judge (hex, as the token's control
    // answers them).
    void SaveTokenFiles() {
        for (const char* name : {"a001", "a002", "a003"}) {
            const std::string reply = m_token.Control(std::string("file ") + name);
            std::ofstream out(m_dir + "/token-" + name);
            out << (reply.rfind("OK ", 0) == 0 ? reply.substr(3) : "") << "\n";
        }
    }

    void Report() {
        std::printf(
            "calls of the workers that ran to the end: %lu, %lu answered an error (every "
            "worker's: \"calls\" below); workers killed inside an exchange: %ld (holds not met: "
            "%ld); faults armed: %ld, gaps armed: %ld, opened: %ld",
            m_calls, m_failed, m_chaos.kills, m_chaos.killsMissed, m_chaos.faults,
            m_chaos.gapsArmed, m_chaos.gapsOpened);
        for (const auto& g : m_chaos.gapPids) std::printf(" %s:%ld", g.first.c_str(), g.second);
        std::printf("\nquiet rounds (with their gap opened):");
        for (const auto& r : m_chaos.quietRounds)
            std::printf(" %s %ld (%ld)", r.first.c_str(), r.second, m_chaos.quietGaps[r.first]);
        std::printf("\n");
        m_findings.Print(stdout, kFindingsShown);
        // A kept ledger keeps every finding in full beside it.
        if (FILE* all = m_kept ? std::fopen((m_dir + "/findings").c_str(), "w") : nullptr) {
            m_findings.Print(all, SIZE_MAX);
            std::fclose(all);
        }
        std::printf("model test: seed %llu, %zu findings\n",
                    static_cast<unsigned long long>(m_seed), m_findings.Count());
    }

    bool Fail(const std::string& why) {
        std::printf("model test: seed %llu: %s\n", static_cast<unsigned long long>(m_seed),
                    why.c_str());
        return false;
    }

    const long m_ms;
    const uint64_t m_seed;
    std::mt19937_64 m_random;
    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    std::string m_dir, m_self;
    bool m_kept = false;
    // The process that keeps side B's IPC namespace (null: one shared state).
    std::unique_ptr<hmtest::PipedProcess> m_apart;
    std::vector<std::unique_ptr<hmtest::PipedProcess>> m_workers;
    std::map<std::string, std::string> m_names;  // pid -> worker
    model::Findings m_findings;
    Chaos m_chaos;
    // The driver's own lines: the kills.
    std::unique_ptr<model::LedgerWriter> m_ledger;
    std::map<size_t, int> m_generations;  // per worker: its replacements so far
    unsigned long m_calls = 0, m_failed = 0;
};

// A kept run judged again (a ledger folder of HM_MODEL_LEDGER), with the judge's check against
// itself on it.
int JudgeKeptRun(const std::string& dir) {
    model::Run run;
    std::string error;
    if (!model::LoadRun(dir, &run, &error)) {
        std::printf("model judge: %s\n", error.c_str());
        return 2;
    }
    model::Findings findings;
    model::JudgeRun(run, &findings);
    findings.Print(stdout, kFindingsShown);
    std::printf("model judge: %s, %zu calls, %zu findings\n", dir.c_str(), run.ledger.size(),
                findings.Count());
    const size_t misjudged = model::CheckThePlants(run, stdout);
    std::printf("model judge: %zu planted entries misjudged\n", misjudged);
    return findings.Count() == 0 && misjudged == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "setup") == 0 || std::strcmp(argv[1], "worker") == 0 ||
                     std::strcmp(argv[1], "probe") == 0))
        return model::RunClient(std::vector<std::string>(argv + 1, argv + argc));
    if (argc == 3 && std::strcmp(argv[1], "judge") == 0) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return JudgeKeptRun(argv[2]);
    }
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long ms = argc > 1 ? std::atol(argv[1]) : 30000;
    const char* fromEnv = std::getenv("HM_MODEL_SEED");
    const uint64_t seed = argc > 2                              ? std::stoull(argv[2])
                          : fromEnv != nullptr && *fromEnv != 0 ? std::stoull(fromEnv)
                                                                : std::random_device{}();
    return Driver(ms, seed).Run();
}
