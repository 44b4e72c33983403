// Many processes on one token: 1, 2, 4 and 8 processes at once, each loading the module on its
// own and looping one workload for a fixed time:
//   open+find+close   C_OpenSession, C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal and
//                     C_CloseSession, without a login, on the empty tokens and then again
//                     with one RSA-2048 key pair on each token (made between the two);
//   verify            C_VerifyInit + C_Verify, RSA-2048 (CKM_SHA256_RSA_PKCS) with a session
//                     public key object, logged in as the user;
//   digest            C_DigestInit + C_Digest, SHA-256 of 64 bytes, logged in as the user.
// Prints the total PKCS#11 calls per second of our module and of SoftHSM2 and, for each, the
// ratio of N processes to one; for the logged-in workloads also ours xN/x1 against SoftHSM's
// xN/x1 (goal with 8 processes: at least 0.8). Rounds alternate between the two modules; the
// figure of a row is the median of its rounds.
// A round in which a process fails a call is run again, up to kTries times; a row that still
// has no round is printed as failed, and every failed try is listed under its table with the
// module, the process count and the call that failed with its code, on standard output. The
// exit status is then 1, after the report.
// Where the children's standard error goes, where each module echoes its log: the file that
// HM_BENCH_MODULE_LOG names (opened for appending), else the benchmark's own; the parent, which
// loads no module, keeps its standard error for its own messages.
// Usage (run-multiprocess-bench.sh sets it up):
//   hm_bench_multiprocess <libHollowmere.so> <libsofthsm2.so> [milliseconds per round] [rounds]
//                         [workload name part]
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "bench/P11Bench.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "p11/NameTables.h"
#include "runtime/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using hmbench::Bytes;
using hmbench::Module;

constexpr int kProcessCounts[] = {1, 2, 4, 8};
constexpr int kRows = sizeof(kProcessCounts) / sizeof(kProcessCounts[0]);
constexpr int kModules = 2;  // ours, SoftHSM2
constexpr const char* kModuleNames[kModules] = {"Hollowmere", "SoftHSM2"};
// Tries of one round, and of SoftHSM's token or a key pair made before the rounds.
constexpr int kTries = 3;
constexpr int kSetUpTries = 5;
// How long a process may take beyond its work before the parent gives up on it and kills it.
constexpr auto kGrace = std::chrono::seconds(60);

// The code of a step that failed without a PKCS#11 return value (dlopen, say).
constexpr CK_RV kNoCode = ~CK_RV(0);

// The first call that failed in a process, as a child sends it to the parent.
struct Failure {
    char call[48] = {};
    CK_RV rv = CKR_OK;

    bool Failed() const { return call[0] != 0; }
    std::string Text() const {
        char text[160];
        if (rv == kNoCode) {
            snprintf(text, sizeof text, "%s failed", call);
        } else {
            const char* name = CkrName(rv);
            snprintf(text, sizeof text, "%s returned 0x%lx (%s)", call, rv,
                     name ? name : "CKR_OK");
        }
        return text;
    }
};

Failure gFailure;  // this process's first failed call

void NoteFailure(const char* what, CK_RV rv) {
    if (gFailure.Failed()) return;
    snprintf(gFailure.call, sizeof gFailure.call, "%s", what);
    gFailure.rv = rv;
}

using hmbench::Ok;

// One workload of the children. Made in the parent before it forks (the parent loads no
// module); each child sets up its own copy and loops.
struct Workload {
    const char* name;
    const char* what;
    long callsPerLoop;
    bool login;                // a session logged in as the user, in Module::session
    double ownGoal;            // ours x8/x1 at least this, or 0
    double againstSoftHsm;     // ours x8/x1 at least this times SoftHSM's x8/x1, or 0
    std::function<bool(Module&)> setUp;
    std::function<bool(const Module&)> loop;
    bool onKeyPair = false;    // runs once each token holds a key pair
};

// One open, search and close without a login; false when a call failed.
bool OpenFindClose(const Module& m) {
    CK_SESSION_HANDLE s;
    if (!Ok(m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            "C_OpenSession")) {
        return false;
    }
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    bool ok = Ok(m.f->C_FindObjectsInit(s, nullptr, 0), "C_FindObjectsInit") &&
              Ok(m.f->C_FindObjects(s, found, 64, &count), "C_FindObjects") &&
              Ok(m.f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    return Ok(m.f->C_CloseSession(s), "C_CloseSession") && ok;
}

// The module's functions, loaded as a client loads it and initialised; null, the failed step
// noted, when one failed.
CK_FUNCTION_LIST* Initialised(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto get = library == nullptr
                   ? nullptr
                   : reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get == nullptr) {
        NoteFailure(library == nullptr ? "dlopen" : "dlsym C_GetFunctionList", kNoCode);
        return nullptr;
    }
    CK_FUNCTION_LIST* f = nullptr;
    if (!Ok(get(&f), "C_GetFunctionList") || !Ok(f->C_Initialize(nullptr), "C_Initialize")) {
        return nullptr;
    }
    return f;
}

// The module initialised, with the first slot that has a token; false, the failed call noted,
// when a step failed.
bool Load(const char* path, Module* m) {
    m->f = Initialised(path);
    if (m->f == nullptr) return false;
    CK_SLOT_ID withToken[8];
    CK_ULONG count = 8;
    if (!Ok(m->f->C_GetSlotList(CK_TRUE, withToken, &count), "C_GetSlotList")) return false;
    if (count == 0) return Ok(CKR_TOKEN_NOT_PRESENT, "C_GetSlotList (no token)");
    m->slot = withToken[0];
    return true;
}

// A read-write session logged in as the user, in m->session.
bool Login(Module* m, const std::string& pin) {
    if (!Ok(m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &m->session),
            "C_OpenSession")) {
        return false;
    }
    const CK_RV rv = hmtest::LoginUser(m->f, m->session, pin);
    return rv == CKR_USER_ALREADY_LOGGED_IN || Ok(rv, "C_Login");
}

std::string UserPin(int which) {
    return which == 0 ? hmtest::TestUserPin() : hmbench::kSoftHsmUserPin;
}

// The standard error of the children, where the modules echo their logs; -1: the parent's.
int gModuleLog = -1;

// Each child first: its standard error to the module log, its failures noted.
void StartChild() {
    if (gModuleLog >= 0) {
        dup2(gModuleLog, STDERR_FILENO);
        close(gModuleLog);
    }
    hmbench::gFailedCall = NoteFailure;
}

// What a child of a round sends back: its loop count, or -1 and the call that failed (none
// when the round was called off before it started).
struct Outcome {
    long loops = -1;
    Failure failure;
};

bool WriteAll(int fd, const void* data, size_t size) {
    return write(fd, data, size) == ssize_t(size);
}

// Reads `size` bytes before `deadline`; false at the end of the pipe or when time ran out
// (then *late is set).
bool ReadBy(int fd, void* data, size_t size, Clock::time_point deadline, bool* late) {
    auto* to = static_cast<char*>(data);
    size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0) {
            *late = true;
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline is checked above
        const ssize_t n = read(fd, to + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// A child: loads the module, sets the workload up, reports ready on `ready`, waits for `go` to
// close (a byte on it calls the round off), loops for `ms` and sends its Outcome on `result`.
// With a `turn` pipe (its two ends; -1: none), the set-up waits for the one byte that goes
// round on it and hands it on after, so that the processes set up one at a time.
[[noreturn]] void Child(const char* path, int which, const Workload& work, int ready, int go,
                        int result, int ms, const int* turn) {
    StartChild();
    Outcome out;
    Module m{kModuleNames[which]};
    char token = 0;
    if (turn[0] >= 0) {
        while (read(turn[0], &token, 1) < 0 && errno == EINTR) {
        }
    }
    bool usable = Load(path, &m) && (!work.login || Login(&m, UserPin(which))) &&
                  work.setUp(m) && work.loop(m);
    if (turn[0] >= 0) {
        (void)!write(turn[1], &token, 1);
        close(turn[0]);
        close(turn[1]);
    }
    const char byte = usable ? 1 : 0;
    if (!WriteAll(ready, &byte, 1)) _exit(1);
    close(ready);  // a parent that waits for the others learns that this one is done
    char none;
    ssize_t n;
    while ((n = read(go, &none, 1)) < 0 && errno == EINTR) {
    }
    if (usable && n == 0) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        out.loops = 0;
        while (Clock::now() < end) {
            if (!work.loop(m)) {
                out.loops = -1;
                break;
            }
            ++out.loops;
        }
    }
    out.failure = gFailure;
    if (!WriteAll(result, &out, sizeof out)) _exit(1);
    if (m.f != nullptr) m.f->C_Finalize(nullptr);
    _exit(0);
}

// One round: its total calls per second, or -1 with the processes that failed and what they
// failed at.
struct RoundResult {
    double rate = -1;
    int failed = 0;  // processes
    std::string what;  // the first failure told
};

// The wait status of a child that ended without an answer.
std::string EndText(int status) {
    char text[64];
    if (WIFSIGNALED(status)) {
        snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    } else {
        snprintf(text, sizeof text, "ended with status %d", WEXITSTATUS(status));
    }
    return text;
}

// `processes` children started together on `work` for `ms`. SoftHSM's set up one at a time:
// its file store rewrites a file (the token's generation file at C_Initialize, the token
// object at each C_Login) by truncating it and releasing its lock before the new bytes are
// written, so another process that reads the file then finds it empty and fails its
// C_OpenSession (CKR_TOKEN_NOT_RECOGNIZED) or C_Login (CKR_GENERAL_ERROR). The timed loops
// write nothing there and run together.
RoundResult Round(const char* path, int which, const Workload& work, int processes, int ms) {
    RoundResult res;
    int ready[2], go[2], result[2], turn[2] = {-1, -1};
    const char token = 1;
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0 ||
        (which == 1 && (pipe(turn) != 0 || write(turn[1], &token, 1) != 1))) {
        res.failed = processes;
        res.what = "no pipe";
        return res;
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(result[0]);
            Child(path, which, work, ready[1], go[0], result[1], ms, turn);
        }
        if (pid > 0) pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(result[1]);
    if (turn[0] >= 0) {
        close(turn[0]);
        close(turn[1]);
    }
    bool late = false;
    int readyCount = 0;
    const auto readyBy = Clock::now() + kGrace;
    for (size_t i = 0; i < pids.size(); ++i) {
        char byte = 0;
        if (!ReadBy(ready[0], &byte, 1, readyBy, &late)) break;
        readyCount += byte == 1;
    }
    // Every child waits in read() on the go pipe: closing its last writer wakes them together.
    // When one is not ready, each gets a byte instead and none starts.
    if (readyCount != processes) {
        const std::vector<char> stop(pids.size(), 0);
        if (!stop.empty()) (void)!write(go[1], stop.data(), stop.size());
    }
    close(go[1]);
    long total = 0;
    int answers = 0;
    const auto doneBy = Clock::now() + std::chrono::milliseconds(ms) + kGrace;
    for (size_t i = 0; i < pids.size() && !late; ++i) {
        Outcome out;
        if (!ReadBy(result[0], &out, sizeof out, doneBy, &late)) break;
        ++answers;
        if (out.failure.Failed()) {
            ++res.failed;
            if (res.what.empty()) res.what = out.failure.Text();
        }
        if (out.loops >= 0) total += out.loops;
    }
    // Children that hang are this round's own: killed by their ids.
    if (late) {
        for (pid_t pid : pids) kill(pid, SIGKILL);
    }
    std::string ended;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (ended.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            ended = EndText(status);
        }
    }
    close(ready[0]);
    close(result[0]);
    const int missing = processes - answers;
    if (missing > 0) {
        res.failed += missing;
        if (res.what.empty()) {
            res.what = late ? "no answer within " + std::to_string(kGrace.count()) + " s"
                            : ended.empty() ? "no process" : "a process " + ended;
        }
    }
    if (res.failed == 0 && readyCount != processes) {
        res.failed = processes - readyCount;  // not ready, yet no call named
        res.what = "a process not ready";
    }
    // Each child counts its loops over the same `ms` from the common start.
    if (res.failed == 0) res.rate = double(total * work.callsPerLoop) / (ms / 1000.0);
    return res;
}

// `step` in a child of its own, so that the parent never loads a module; "" when it succeeded,
// else what failed.
std::string Forked(const std::function<bool()>& step) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "no process";
    }
    if (pid == 0) {
        close(fds[0]);
        StartChild();
        const bool ok = step();
        if (!ok && !gFailure.Failed()) NoteFailure("set-up", kNoCode);
        (void)!write(fds[1], &gFailure, sizeof gFailure);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Failure failure;
    bool late = false;
    const bool told = ReadBy(fds[0], &failure, sizeof failure, Clock::now() + kGrace, &late);
    if (late) kill(pid, SIGKILL);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (told && failure.Failed()) return failure.Text();
    if (late) return "no answer within " + std::to_string(kGrace.count()) + " s";
    if (!told || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "a process " + EndText(status);
    return "";
}

// A step made before the rounds, tried up to kSetUpTries times; "" once it succeeded, else
// what its last try failed at. Each failed try is printed.
std::string SetUp(const char* what, const std::function<bool()>& step) {
    std::string failed;
    for (int t = 1; t <= kSetUpTries; ++t) {
        failed = Forked(step);
        if (failed.empty()) return failed;
        printf("%s, try %d of %d: %s\n", what, t, kSetUpTries, failed.c_str());
        fflush(stdout);
    }
    return failed;
}

// One RSA key pair made on the first token of the module at `path`.
bool MakeKeyPair(const char* path, int which) {
    Module m{kModuleNames[which]};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    const bool ok = Load(path, &m) && Login(&m, UserPin(which)) &&
                    Ok(hmtest::RsaKeyPairRequest("bench-pair", 2048)
                           .Generate(m.f, m.session, &pub, &prv),
                       "C_GenerateKeyPair");
    if (m.f != nullptr) m.f->C_Finalize(nullptr);
    return ok;
}

// SoftHSM's token made ready.
bool PrepareSoftHsm(const char* path) {
    CK_FUNCTION_LIST* f = Initialised(path);
    if (f == nullptr) return false;
    const bool ok = hmbench::PrepareSoftHsm(f);
    f->C_Finalize(nullptr);
    return ok;
}

// What went wrong in the rounds of one row of one module.
struct RowTrouble {
    int failedTries = 0;
    int lostRounds = 0;
    std::map<std::string, int> calls;  // what failed: processes that told it
    std::string note;                  // a set-up that failed, with its call
};

// Calls per second of each round and the trouble met: [processes row][module].
struct Rates {
    std::vector<double> of[kRows][kModules];
    RowTrouble trouble[kRows][kModules];
};

std::string Figure(const std::vector<double>& rates, int width, int precision = 0) {
    char text[32];
    if (rates.empty()) {
        snprintf(text, sizeof text, "%*s", width, "failed");
    } else {
        snprintf(text, sizeof text, "%*.*f", width, precision, hmbench::MedianOf(rates));
    }
    return text;
}

std::string Ratio(bool known, double value, int width) {
    char text[32];
    if (known) {
        snprintf(text, sizeof text, "%*.2f", width, value);
    } else {
        snprintf(text, sizeof text, "%*s", width, "-");
    }
    return text;
}

// Prints the table of one workload; false when one of its rows has no figure.
bool Report(const Workload& work, const Rates& rates, const char* const* paths, int ms,
            int rounds) {
    printf("\n== %s: %s; %d ms per round, median of %d rounds\n", work.name, work.what, ms,
           rounds);
    printf("%-10s %16s %17s %12s %11s %13s %16s\n", "processes", "ours (calls/s)",
           "SoftHSM (calls/s)", "ours/SoftHSM", "ours xN/x1", "SoftHSM xN/x1",
           "ours/SoftHSM xN/x1");
    auto has = [&](int row, int m) { return !rates.of[row][m].empty(); };
    auto median = [&](int row, int m) { return hmbench::MedianOf(rates.of[row][m]); };
    bool complete = true;
    for (int row = 0; row < kRows; ++row) {
        complete = complete && has(row, 0) && has(row, 1);
        const bool both = has(row, 0) && has(row, 1);
        const bool ours = has(0, 0) && has(row, 0), hsm = has(0, 1) && has(row, 1);
        const double scaleOurs = ours ? median(row, 0) / median(0, 0) : 0;
        const double scaleHsm = hsm ? median(row, 1) / median(0, 1) : 0;
        printf("%-10d %s %s %s %s %s %s\n", kProcessCounts[row],
               Figure(rates.of[row][0], 16).c_str(), Figure(rates.of[row][1], 17).c_str(),
               Ratio(both, both ? median(row, 0) / median(row, 1) : 0, 12).c_str(),
               Ratio(ours, scaleOurs, 11).c_str(), Ratio(hsm, scaleHsm, 13).c_str(),
               Ratio(ours && hsm, hsm ? scaleOurs / scaleHsm : 0, 16).c_str());
    }
    // The last row is 8 processes.
    const int last = kRows - 1;
    const bool ours = has(0, 0) && has(last, 0), hsm = has(0, 1) && has(last, 1);
    const double scaleOurs = ours ? median(last, 0) / median(0, 0) : 0;
    const double scaleHsm = hsm ? median(last, 1) / median(0, 1) : 0;
    if (work.ownGoal > 0) {
        if (ours) {
            printf("goal: ours x8/x1 at least %.1f: %.2f, %s\n", work.ownGoal, scaleOurs,
                   scaleOurs >= work.ownGoal ? "met" : "NOT MET");
        } else {
            printf("goal: ours x8/x1 at least %.1f: not measured, a row failed\n", work.ownGoal);
        }
    }
    if (work.againstSoftHsm > 0) {
        if (ours && hsm) {
            const double relative = scaleOurs / scaleHsm;
            printf("goal: ours x8/x1 at least %.1f x SoftHSM's x8/x1: %.2f, %s\n",
                   work.againstSoftHsm, relative,
                   relative >= work.againstSoftHsm ? "met" : "NOT MET");
        } else {
            printf("goal: ours x8/x1 at least %.1f x SoftHSM's x8/x1: not measured, a row "
                   "failed\n",
                   work.againstSoftHsm);
        }
    }
    for (int row = 0; row < kRows; ++row) {
        for (int m = 0; m < kModules; ++m) {
            const RowTrouble& t = rates.trouble[row][m];
            if (t.failedTries == 0 && t.note.empty()) continue;
            std::string parts;
            auto add = [&parts](const std::string& part) {
                parts += (parts.empty() ? " " : "; ") + part;
            };
            if (!t.note.empty()) add(t.note);
            if (t.failedTries > 0) {
                add(std::to_string(t.failedTries) +
                    (t.failedTries == 1 ? " failed try, " : " failed tries, ") +
                    std::to_string(t.lostRounds) + " of " + std::to_string(rounds) +
                    " rounds lost after " + std::to_string(kTries) + " tries each");
            }
            for (const auto& [what, processes] : t.calls) {
                add(what + " in " + std::to_string(processes) +
                    (processes == 1 ? " process" : " processes"));
            }
            printf("%s %s (%s), %s, %d process%s:%s\n", has(row, m) ? "retried:" : "FAILED: ",
                   kModuleNames[m], paths[m], work.name, kProcessCounts[row],
                   kProcessCounts[row] == 1 ? "" : "es", parts.c_str());
        }
    }
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        fprintf(stderr, "usage: hm_bench_multiprocess <libHollowmere.so> <libsofthsm2.so> [ms] "
                        "[rounds] [workload]\n");
        return 64;
    }
    const char* paths[kModules] = {argv[1], argv[2]};
    const int ms = argc > 3 ? atoi(argv[3]) : 1500;
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    const std::string only = argc > 5 ? argv[5] : "";
    if (ms <= 0 || rounds <= 0) {
        fprintf(stderr, "hm_bench_multiprocess: milliseconds and rounds must be positive\n");
        return 64;
    }
    // A child that has ended must not end the parent when it writes the go pipe.
    signal(SIGPIPE, SIG_IGN);
    if (const char* log = getenv("HM_BENCH_MODULE_LOG"); log != nullptr && *log != 0) {
        gModuleLog = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (gModuleLog < 0) {
            fprintf(stderr, "hm_bench_multiprocess: cannot open %s: %s\n", log, strerror(errno));
            return 1;
        }
    }
    const std::string softHsmSetUp =
        SetUp("SoftHSM2's token", [&] { return PrepareSoftHsm(paths[1]); });
    const hmbench::RsaFixture rsa;
    const Bytes data(64, 0x33);
    CK_OBJECT_HANDLE key = 0;  // each child's own, set in its copy
    std::vector<Workload> workloads = {
        {"open+find+close", "C_OpenSession, C_FindObjectsInit/C_FindObjects/C_FindObjectsFinal, "
                            "C_CloseSession, no login, empty tokens",
         5, false, 2.0, 0, [](Module&) { return true; }, OpenFindClose},
        {"open+find+close, one key pair", "the same with one RSA-2048 key pair on each token",
         5, false, 2.0, 0, [](Module&) { return true; }, OpenFindClose, true},
        {"verify", "C_VerifyInit + C_Verify, RSA-2048 public key session object, logged in", 2,
         true, 0, 0.8,
         [&](Module& m) { return (key = rsa.Import(m)) != 0; },
         [&](const Module& m) {
             CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
             return Ok(m.f->C_VerifyInit(m.session, &mech, key), "C_VerifyInit") &&
                    Ok(m.f->C_Verify(m.session, (CK_BYTE_PTR)rsa.message.data(),
                                     CK_ULONG(rsa.message.size()),
                                     (CK_BYTE_PTR)rsa.signature.data(),
                                     CK_ULONG(rsa.signature.size())),
                       "C_Verify");
         }},
        {"digest", "C_DigestInit + C_Digest, SHA-256 of 64 bytes, logged in", 2, true, 0, 0.8,
         [](Module&) { return true; },
         [&](const Module& m) {
             CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
             CK_BYTE out[32];
             CK_ULONG length = sizeof out;
             return Ok(m.f->C_DigestInit(m.session, &mech), "C_DigestInit") &&
                    Ok(m.f->C_Digest(m.session, (CK_BYTE_PTR)data.data(),
                                     CK_ULONG(data.size()), out, &length),
                       "C_Digest");
         }},
    };
    std::vector<const Workload*> chosen;
    for (const Workload& w : workloads) {
        if (std::string(w.name).find(only) != std::string::npos) chosen.push_back(&w);
    }
    std::vector<Rates> rates(chosen.size());
    bool skip[kModules] = {false, !softHsmSetUp.empty()};
    // The rounds of the workloads on empty tokens, or of those on a key pair; a round in which
    // a process failed is run again, up to kTries times.
    auto runRounds = [&](bool onKeyPair, const std::string* why) {
        for (int r = 0; r < rounds; ++r) {
            for (size_t w = 0; w < chosen.size(); ++w) {
                if (chosen[w]->onKeyPair != onKeyPair) continue;
                for (int row = 0; row < kRows; ++row) {
                    for (int m = 0; m < kModules; ++m) {
                        RowTrouble& trouble = rates[w].trouble[row][m];
                        if (skip[m]) {
                            trouble.note = why[m];
                            continue;
                        }
                        RoundResult res;
                        for (int t = 0; t < kTries && res.rate < 0; ++t) {
                            res = Round(paths[m], m, *chosen[w], kProcessCounts[row], ms);
                            if (res.rate >= 0) break;
                            ++trouble.failedTries;
                            trouble.calls[res.what] += res.failed;
                        }
                        if (res.rate >= 0) {
                            rates[w].of[row][m].push_back(res.rate);
                        } else {
                            ++trouble.lostRounds;
                        }
                    }
                }
            }
        }
    };
    const std::string noSoftHsm[kModules] = {"", "SoftHSM2's token not made: " + softHsmSetUp};
    runRounds(false, noSoftHsm);
    bool onKeyPair = false;
    for (const Workload* w : chosen) onKeyPair |= w->onKeyPair;
    if (onKeyPair) {
        std::string noKeyPair[kModules];
        for (int m = 0; m < kModules; ++m) {
            if (skip[m]) {
                noKeyPair[m] = noSoftHsm[m];
                continue;
            }
            const std::string what = std::string(kModuleNames[m]) + "'s key pair";
            const std::string failed = SetUp(what.c_str(), [&] { return MakeKeyPair(paths[m], m); });
            if (!failed.empty()) {
                skip[m] = true;
                noKeyPair[m] = "no key pair: " + failed;
            }
        }
        runRounds(true, noKeyPair);
    }
    bool complete = true;
    for (size_t w = 0; w < chosen.size(); ++w) {
        complete = Report(*chosen[w], rates[w], paths, ms, rounds) && complete;
    }
    return complete ? 0 : 1;
}
