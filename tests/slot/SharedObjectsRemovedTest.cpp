// The user's System V objects removed while the user's processes work on the module (what the
// login manager's clean-up at a logout does, or ipcrm): every running process gets its token
// back by its next calls, every time and without a replug, also where a removal lands inside a
// process's joining the others again, and where another user takes every key of the value in
// use right after a removal (the system lists every key to every user); a process started
// then works too, and nothing that answered CKR_OK is lost.
//
// A program of its own: this process never derives a key, so it never counts as a process of
// the user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CRC32.h"
#include "runtime/IpcNames.h"
#include "runtime/ModuleConfig.h"
#include "runtime/UserIpcSecret.h"
#include "runtime/pkcs11.h"
#include "tests/common/PrivateUserFolder.h"
#include "tests/common/ProcessChild.h"
#include "tests/common/UserSession.h"
#include "tests/slot/OtherUser.h"
#include "tests/slot/RuntimeFolder.h"

namespace {

using slottest::Child;
using Clock = std::chrono::steady_clock;

// A call's answer is waited for well past the module's own bounds (a loaded machine, a
// sanitizer): a late answer left unread would be taken for the next command's.
constexpr int kAnswerWithinMs = 300000;

std::string AskLong(Child& c, const std::string& line) {
    c.Send(line);
    return c.ReadLine(kAnswerWithinMs);
}

constexpr uint32_t kLoc1 = 0x14200000;
constexpr uint32_t kLoc2 = 0x14300000;
constexpr uid_t kOtherUid = 4321;
// Removals while every process has a call under way.
constexpr int kRemovals = 6;
// Creates each writer makes in a burst, before it signs as the others do: the token has room
// for a few hundred objects.
constexpr int kBurstCreates = 12;
// Only stops a process that never gets its token back: a busy machine stays far below it.
constexpr int kBackWithinMs = 30000;
constexpr auto kBackWithin = std::chrono::milliseconds(kBackWithinMs);

std::string ReadLog() {
    std::ifstream in(GetModuleConfig().logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when process `pid` logged a line holding `text`.
bool LoggedBy(pid_t pid, const std::string& text) {
    std::istringstream log(ReadLog());
    const std::string mark = "[" + std::to_string(pid) + "-";
    for (std::string line; std::getline(log, line);)
        if (line.find(mark) != std::string::npos && line.find(text) != std::string::npos) return true;
    return false;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The key of the object `name` under the value the user's processes use now.
int32_t KeyInUse(const std::string& name) {
    std::ifstream in(hmtest::PrivateUserFolder() + "/" + UserIpcSecret::kFileName, std::ios::binary);
    std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (value.size() != UserIpcSecret::kSize) return 0;
    return MakeKeyedIpcKey(name, geteuid(), reinterpret_cast<const uint8_t*>(value.data()));
}

// Removes the namespace's System V objects as the login manager does (ipcrm -a): the segments,
// then the semaphore sets; `kind` "sem" removes the sets alone, "shm" the segments alone. Each
// kind is listed, then each object removed; one that went meanwhile (a process removed its own,
// as the first of a state does with the monitor's sets) is not an error, as for ipcrm it is.
// The sets at `keptSets` (keys) stay.
void RemoveIpc(const std::string& kind = std::string(), const std::vector<int32_t>& keptSets = {}) {
    auto gone = [](int id, int rc) { return rc == 0 || errno == EINVAL || errno == EIDRM || id < 0; };
    if (kind.empty() || kind == "shm") {
        struct shm_info info {};
        const int last = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
        for (int i = 0; i <= last; ++i) {
            struct shmid_ds ds {};
            const int id = shmctl(i, SHM_STAT, &ds);
            if (id >= 0) {
                EXPECT_TRUE(gone(id, shmctl(id, IPC_RMID, nullptr))) << strerror(errno);
            }
        }
    }
    if (kind.empty() || kind == "sem") {
        struct seminfo info {};
        const int last = semctl(0, 0, SEM_INFO, &info);
        for (int i = 0; i <= last; ++i) {
            struct semid_ds ds {};
            const int id = semctl(i, 0, SEM_STAT, &ds);
            const bool kept = std::find(keptSets.begin(), keptSets.end(), ds.sem_perm.__key) != keptSets.end();
            if (id >= 0 && !kept) {
                EXPECT_TRUE(gone(id, semctl(id, 0, IPC_RMID))) << strerror(errno);
            }
        }
    }
}

// What follows the removals.
enum class Then {
    kNothing,
    // The sets of one more removal go while a running process joins the others again, after
    // its segments went (held at the first command of its first token's connection).
    kSetsInsideAJoin,
    // A running process's notice of the first token's arrival (after a replug) is handled, held
    // at the token's first command, while the same process joins the others again after one
    // more removal.
    kNoticeInsideAJoin,
    // Right after one more removal another user takes every key of the value in use; the
    // running processes call first, or a process starts first.
    kKeysTaken,
    kKeysTakenNewcomerFirst,
    // Right after the semaphore sets alone are removed (the segments stay), another user takes
    // one key, the first slot's lock; the running processes call first, or a process starts
    // and calls first.
    kSlotLockTaken,
    kSlotLockTakenNewcomerFirst,
    // A burst of removals a short gap apart while every process keeps calling.
    kBurst,
    // The token is replugged; the first process to take it up again (the one that watches the
    // bus, on its own thread, outside any call, as after a join again) is held at its first read
    // of the information file into the fresh mirrors, the first of their locks held, while the
    // sets are removed (as ipcrm -a does to the objects made after it listed the segments). The
    // process kept its slot segment: no call of its joins the others again.
    kSetsInsideAnArrivalsTakeUp,
};

struct Row {
    const char* name;
    bool runtimeFolder;
    Then then;
    mode_t mode;  // of the other user's objects
    int removals = 0;  // of a burst
    int gapMs = 0;     // between them
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SharedObjectsRemovedTest : public ::testing::TestWithParam<Row> {
protected:
    struct Worker {
        std::unique_ptr<Child> child;
        bool writer;
        std::string key;  // the label of its key pair
    };

    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    std::vector<Worker> m_workers;
    std::vector<std::string> m_created;  // the labels whose create answered CKR_OK
    // Answers of the running processes' calls that said the host ran out of memory.
    std::atomic<int> m_hostMemory{0};
    void Note(const std::string& answer) {
        const std::string hostMemory = " " + std::to_string(CKR_HOST_MEMORY);
        if (answer.size() > hostMemory.size() &&
            answer.compare(answer.size() - hostMemory.size(), hostMemory.size(), hostMemory) == 0)
            ++m_hostMemory;
    }
    CK_SLOT_ID m_keySlot = 1;

    // A process of the module without the administrator's override of System V permissions,
    // as a user runs it, where setpriv can drop it.
    std::unique_ptr<Child> Module() {
        std::vector<std::string> argv = {MODULE_PROBE, MODULE_PATH};
        if (access("/usr/bin/setpriv", X_OK) == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-ipc_owner"});
        return std::make_unique<Child>(argv);
    }
    std::string SignCommand(const std::string& key) const {
        return "opensign " + std::to_string(m_keySlot) + " " + hmtest::TestUserPin() + " " + key;
    }
    // Two processes write data objects and two sign, each with a key pair of its own.
    void StartWorkers(const std::string& slots) {
        for (int i = 0; i < 4; ++i) {
            Worker w{Module(), i < 2, "k" + std::to_string(i)};
            ASSERT_EQ(w.child->ReadLine(), "ready");
            ASSERT_EQ(AskLong(*w.child, "list"), slots);
            ASSERT_EQ(
                AskLong(*w.child, "login " + std::to_string(m_keySlot) + " " + hmtest::TestUserPin()),
                "login 0");
            ASSERT_EQ(AskLong(*w.child, "genkey " + w.key).rfind("key ", 0), 0u);
            m_workers.push_back(std::move(w));
        }
    }
    // Every process makes one call at once; the labels of the creates that answered CKR_OK are
    // noted. `during` runs while the calls are under way.
    void CallAll(const std::string& tag, const std::function<void()>& during = nullptr) {
        std::vector<std::string> labels;
        for (size_t i = 0; i < m_workers.size(); ++i) {
            labels.push_back("w" + std::to_string(i) + "-" + tag);
            Worker& w = m_workers[i];
            w.child->Send(w.writer ? "mkdata 1 " + labels.back() : SignCommand(w.key));
        }
        if (during) during();
        for (size_t i = 0; i < m_workers.size(); ++i) {
            const std::string answer = m_workers[i].child->ReadLine(kAnswerWithinMs);
            Note(answer);
            if (answer == "created 0") m_created.push_back(labels[i]);
        }
    }
    // Removes the objects `count` times, `gap` apart, while every process keeps calling; the
    // creates that answered CKR_OK are noted.
    void Burst(int count, std::chrono::milliseconds gap) {
        std::atomic<bool> stop{false};
        std::mutex noted;
        std::vector<std::thread> busy;
        for (size_t i = 0; i < m_workers.size(); ++i) {
            busy.emplace_back([this, i, &stop, &noted] {
                Worker& w = m_workers[i];
                for (int n = 0; !stop; ++n) {
                    const std::string label = "w" + std::to_string(i) + "-burst-" + std::to_string(n);
                    const bool create = w.writer && n < kBurstCreates;
                    const std::string answer =
                        AskLong(*w.child, create ? "mkdata 1 " + label : SignCommand(w.key));
                    Note(answer);
                    if (answer == "created 0") {
                        std::lock_guard<std::mutex> hold(noted);
                        m_created.push_back(label);
                    }
                }
            });
        }
        for (int r = 0; r < count; ++r) {
            if (r > 0) std::this_thread::sleep_for(gap);
            RemoveIpc();
        }
        stop = true;
        for (std::thread& t : busy) t.join();
    }
    // Asks until the answer comes or the deadline passes: the last answer. Each answer is
    // added to *answers, where given.
    static std::string Until(Child& c, const std::string& command, const std::string& answer,
                             Clock::time_point deadline, std::vector<std::string>* answers = nullptr,
                             const std::string& prefix = std::string()) {
        // An answer later than a read's wait (a call on a busy machine) is read, never asked
        // over: the next command's answer would be taken for it.
        auto ask = [&] {
            std::string line = AskLong(c, command);
            while (line == "TIMEOUT" && Clock::now() < deadline) line = c.ReadLine();
            return line;
        };
        std::string got = ask();
        if (answers != nullptr) answers->push_back(got);
        auto done = [&] { return prefix.empty() ? got == answer : got.rfind(prefix, 0) == 0; };
        while (!done() && Clock::now() < deadline) {
            // A process that waits for its token is asked again, not flooded with calls.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            got = ask();
            if (answers != nullptr) answers->push_back(got);
        }
        return got;
    }
    // Stops every running process, or lets them go on: what happens meanwhile happens before
    // any of them can make an object again.
    void Freeze() {
        for (Worker& w : m_workers) {
            ASSERT_EQ(kill(w.child->Pid(), SIGSTOP), 0);
            int status = 0;
            ASSERT_EQ(waitpid(w.child->Pid(), &status, WUNTRACED), w.child->Pid());
            ASSERT_TRUE(WIFSTOPPED(status));
        }
    }
    void Thaw() {
        for (Worker& w : m_workers) kill(w.child->Pid(), SIGCONT);
    }
};

}  // namespace

TEST_P(SharedObjectsRemovedTest, EveryRunningProcessGetsItsTokenBack) {
    const Row& row = GetParam();
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::RuntimeFolder runtime(row.runtimeFolder);
    if (row.runtimeFolder && !runtime.Made()) GTEST_SKIP() << "no runtime folder can be made here";
    // Two tokens where a join is held at the first one's connection: the second one's slot is
    // taken up after the removal.
    const bool two = row.then == Then::kSetsInsideAJoin || row.then == Then::kNoticeInsideAJoin;
    bus.Serve("/tmp/hmremoved.XXXXXX",
              two ? std::vector<uint32_t>{kLoc1, kLoc2} : std::vector<uint32_t>{kLoc1});
    const std::string slots = two ? "slots 1:1 2:1" : "slots 1:1";
    m_keySlot = two ? 2 : 1;
    unlink(GetModuleConfig().logFile);
    StartWorkers(slots);
    if (HasFatalFailure()) return;

    for (int round = 0; row.then != Then::kBurst && round < kRemovals; ++round) {
        CallAll(std::to_string(round) + "a", [] { RemoveIpc(); });
        CallAll(std::to_string(round) + "b");
    }

    std::unique_ptr<Child> newcomer;
    std::unique_ptr<slottest::OtherUser> other;
    int taken = 0;
    int32_t slotLockKey = 0;
    std::vector<std::string> newcomerAnswers;
    switch (row.then) {
        case Then::kNothing:
            RemoveIpc();
            break;
        case Then::kBurst:
            Burst(row.removals, std::chrono::milliseconds(row.gapMs));
            break;
        case Then::kSetsInsideAJoin: {
            Child& first = *m_workers[1].child;
            Child& held = *m_workers[0].child;
            RemoveIpc();
            // One process joins again and makes the others' objects anew; the next one is held
            // inside its join, once it holds its first token's slot lock.
            ASSERT_EQ(Until(first, "mkdata 1 rejoined", "created 0", Clock::now() + kBackWithin),
                      "created 0");
            m_created.push_back("rejoined");
            bus.Run(kLoc1, "hold " + std::to_string(held.Pid()) + " out");
            held.Send(SignCommand(m_workers[0].key));
            const std::string holding = "OK held " + std::to_string(held.Pid());
            const auto deadline = Clock::now() + kBackWithin;
            std::string state;
            do {
                state = bus.Answer(kLoc1, "held");
            } while (state != holding && Clock::now() < deadline);
            ASSERT_EQ(state, holding) << "the process did not join again";
            RemoveIpc("sem");
            EXPECT_EQ(bus.Answer(kLoc1, "release"), "OK released");
            held.ReadLine(kAnswerWithinMs);
            break;
        }
        case Then::kNoticeInsideAJoin: {
            Child& held = *m_workers[1].child;
            const std::string pid = std::to_string(held.Pid());
            bus.Run(kLoc1, "hold " + pid + " out");
            bus.Run(kLoc1, "unplug");
            auto deadline = Clock::now() + kBackWithin;
            // The plug comes once the pull was seen: both at once may look like no change to a
            // watch that looks late (a busy machine), and no arrival would be noticed.
            ASSERT_EQ(Until(*m_workers[0].child, "list", "slots 1:0 2:1", deadline), "slots 1:0 2:1")
                << "the pull was not seen";
            bus.Run(kLoc1, "plug");
            const std::string holding = "OK held " + pid;
            std::string state;
            while ((state = bus.Answer(kLoc1, "held")) != holding && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(state, holding) << "the notice of the arrival was not handled";
            RemoveIpc();
            // A call on the other slot meets the removal and joins the others again, while the
            // notice is still being handled.
            held.Send(SignCommand(m_workers[1].key));
            bool inside = false;
            while (!inside && Clock::now() < deadline) {
                inside = LoggedBy(held.Pid(), "joining the other processes again");
                if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(inside) << "the process did not join again";
            EXPECT_EQ(bus.Answer(kLoc1, "release"), "OK released");
            held.ReadLine(kAnswerWithinMs);
            break;
        }
        case Then::kSetsInsideAnArrivalsTakeUp: {
            bus.Run(kLoc1, "hold any in 0 30 after 00A40000");
            bus.Run(kLoc1, "unplug");
            const auto deadline = Clock::now() + kBackWithin;
            // The plug comes once the pull was seen (as in the notice row above).
            ASSERT_EQ(Until(*m_workers[0].child, "list", "slots 1:0", deadline), "slots 1:0")
                << "the pull was not seen";
            bus.Run(kLoc1, "plug");
            std::string state;
            while ((state = bus.Answer(kLoc1, "held")).rfind("OK held ", 0) != 0 &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(state.rfind("OK held ", 0), 0u) << "nobody took the token up again";
            RemoveIpc("sem");
            EXPECT_EQ(bus.Answer(kLoc1, "release"), "OK released");
            break;
        }
        case Then::kKeysTaken:
        case Then::kKeysTakenNewcomerFirst:
        case Then::kSlotLockTaken:
        case Then::kSlotLockTakenNewcomerFirst: {
            const bool oneKey = row.then == Then::kSlotLockTaken || row.then == Then::kSlotLockTakenNewcomerFirst;
            slotLockKey = KeyInUse(IpcNames::SlotMutex(1));
            ASSERT_NE(slotLockKey, 0);
            other = std::make_unique<slottest::OtherUser>(geteuid(), kOtherUid, row.mode,
                                                          oneKey ? slotLockKey : 0);
            const int noted = other->Noted();
            if (noted < 0) GTEST_SKIP() << "no second user here (becoming one needs a real root)";
            ASSERT_GT(noted, 0) << "the system lists no object of the user";
            // The other user is faster than every process of the user.
            Freeze();
            if (HasFatalFailure()) return;
            RemoveIpc(oneKey ? "sem" : "");
            taken = other->Take();
            EXPECT_EQ(taken, noted) << "a key of the value was not free";
            if (row.then == Then::kKeysTakenNewcomerFirst ||
                row.then == Then::kSlotLockTakenNewcomerFirst) {
                newcomer = Module();
                ASSERT_EQ(newcomer->ReadLine(), "ready");
                EXPECT_EQ(Until(*newcomer, SignCommand(m_workers[2].key), "opensign 0",
                                Clock::now() + kBackWithin, &newcomerAnswers),
                          "opensign 0");
            }
            Thaw();
            break;
        }
    }

    // Every running process opens a session and signs, and lists its tokens, within a bound of
    // the last removal.
    const auto deadline = Clock::now() + kBackWithin;
    std::vector<std::vector<std::string>> answers(m_workers.size());
    for (size_t i = 0; i < m_workers.size(); ++i) {
        Child& c = *m_workers[i].child;
        EXPECT_EQ(Until(c, SignCommand(m_workers[i].key), "opensign 0", deadline, &answers[i]),
                  "opensign 0")
            << "process " << i << " did not get its token back";
        for (const std::string& answer : answers[i]) Note(answer);
        EXPECT_EQ(AskLong(c, "list"), slots) << "process " << i;
        for (const std::string slot : {"1", "2"}) {
            if (slot == "2" && !two) break;
            EXPECT_EQ(Until(c, "open " + slot, "", deadline, nullptr, "session ").rfind("session ", 0), 0u)
                << "process " << i << " opens no session on slot " << slot;
        }
    }
    if (other) {
        // A process started meanwhile, or now, works as well.
        if (!newcomer) {
            newcomer = Module();
            ASSERT_EQ(newcomer->ReadLine(), "ready");
            EXPECT_EQ(Until(*newcomer, SignCommand(m_workers[2].key), "opensign 0",
                            Clock::now() + kBackWithin, &newcomerAnswers),
                      "opensign 0");
        }
        answers.push_back(newcomerAnswers);
        // The user's processes moved away from the other user's objects, which stay; the log
        // names them with their owner.
        const slottest::Listed still = slottest::ObjectsOf(kOtherUid);
        EXPECT_EQ(static_cast<int>(still.semaphores.size() + still.segments.size()), taken);
        const std::string log = ReadLog();
        EXPECT_NE(log.find("the user's processes move to a new value"), std::string::npos) << log;
        EXPECT_NE(log.find("owner uid " + std::to_string(kOtherUid)), std::string::npos) << log;
        // Once: every process follows that move, none is left behind to make another (a key
        // of the old value noted in the new value's record would make one, and part them).
        EXPECT_EQ(Occurrences(log, "the user's processes move to a new value"), 1u) << log;
        if (row.then == Then::kSlotLockTaken || row.then == Then::kSlotLockTakenNewcomerFirst) {
            EXPECT_EQ(still.semaphores, std::vector<int32_t>{slotLockKey});
            // The first call that meets the other user's lock may be refused, none after it.
            for (size_t i = 0; i < answers.size(); ++i) {
                const std::string refused = "opensign " + std::to_string(CKR_CANT_LOCK);
                auto first = std::find(answers[i].begin(), answers[i].end(), refused);
                if (first != answers[i].end()) {
                    EXPECT_EQ(std::count(first + 1, answers[i].end(), refused), 0) << "process " << i;
                }
            }
        }
    }

    // None of them is left on a state of its own: an object one of them creates is heard of by
    // every other.
    std::vector<Child*> others;
    for (size_t i = 1; i < m_workers.size(); ++i) others.push_back(m_workers[i].child.get());
    if (newcomer) others.push_back(newcomer.get());
    std::vector<std::string> heard;
    EXPECT_EQ(slottest::MakeAndHear(*m_workers[0].child, "heard", others, kBackWithinMs, &heard),
              "created 0");
    m_created.push_back("heard");
    for (size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], "eventex 0 1 3") << "process " << i + 1 << " parted from the others";

    // Nothing that answered CKR_OK is lost: a fresh process finds every object and every key.
    auto fresh = Module();
    ASSERT_EQ(fresh->ReadLine(), "ready");
    for (const std::string& label : m_created)
        EXPECT_EQ(AskLong(*fresh, "finddata 1 " + label), "found slot one data") << label;
    for (const Worker& w : m_workers)
        EXPECT_EQ(AskLong(*fresh, SignCommand(w.key)), "opensign 0") << w.key;
    EXPECT_GT(m_created.size(), 0u);
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("store operation without the slot lock"), std::string::npos) << log;
    // A call that a removal or another user's object met joined again and went on, or said
    // what was in the way: never that the host ran out of memory.
    EXPECT_EQ(m_hostMemory.load(), 0);
}

// A removal that lands inside the join of a process's start (its global lock, waited for while
// another holds it, removed under it): the start joins again within the same C_Initialize and
// answers CKR_OK, and the process shares one state with the one that ran before.
TEST(StartJoinTest, ARemovalInsideTheJoinOfAStartIsJoinedAgain) {
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    bus.Serve("/tmp/hmstartjoin.XXXXXX", {kLoc1});
    auto running = slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH);
    ASSERT_EQ(AskLong(*running, "list"), "slots 1:1");
    // The global lock held here, as a process of the user holds it while it joins.
    const int global = semget(KeyInUse(IpcNames::Make(IpcNames::kGlobalMutex)), 0, 0600);
    ASSERT_GE(global, 0);
    struct sembuf hold = {0, 1, 0};
    ASSERT_EQ(semop(global, &hold, 1), 0);
    unlink(GetModuleConfig().logFile);
    Child starting({MODULE_PROBE, MODULE_PATH});
    // Inside its join: waiting for the lock.
    const auto deadline = Clock::now() + kBackWithin;
    while (semctl(global, 0, GETZCNT) < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(semctl(global, 0, GETZCNT), 1) << "the start does not wait for the global lock";
    RemoveIpc();
    ASSERT_EQ(starting.ReadLine(), "ready") << ReadLog();
    EXPECT_EQ(AskLong(starting, "list"), "slots 1:1");
    // The running process joins the others again at its next call.
    std::string made;
    for (int i = 0; i < 3 && made != "created 0"; ++i) made = AskLong(*running, "mkdata 1 before-the-start");
    EXPECT_EQ(made, "created 0");
    std::vector<std::string> heard;
    EXPECT_EQ(slottest::MakeAndHear(starting, "after-the-start", {running.get()}, kBackWithinMs, &heard),
              "created 0");
    EXPECT_EQ(heard.front(), "eventex 0 1 3") << "the processes part";
}

// A removal that spares the sets of the process that watches the bus (made by its join again
// after the removal had listed what it takes, as a burst of removals does): the watch still
// runs, but into a state that is gone. A process that starts then is the first of a new state;
// it gets the token at once, without any call of the one that watched, and the two share one
// state once that one calls again.
TEST(StartJoinTest, AStartBesideAWatchOfAStateThatWentGetsTheToken) {
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    bus.Serve("/tmp/hmstalewatch.XXXXXX", {kLoc1});
    auto watching = slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH);
    ASSERT_EQ(AskLong(*watching, "list"), "slots 1:1");
    RemoveIpc(std::string(), {KeyInUse(IpcNames::Make(IpcNames::kMonitorStart)),
                              KeyInUse(IpcNames::Make(IpcNames::kMonitorRunComplete))});
    Child starting({MODULE_PROBE, MODULE_PATH});
    ASSERT_EQ(starting.ReadLine(kBackWithinMs), "ready");
    const auto deadline = Clock::now() + kBackWithin;
    std::string listed = AskLong(starting, "list");
    while (listed != "slots 1:1" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listed = AskLong(starting, "list");
    }
    EXPECT_EQ(listed, "slots 1:1") << "the start found no token" << ReadLog();
    EXPECT_EQ(AskLong(starting, "login 1 " + hmtest::TestUserPin()), "login 0");
    std::vector<std::string> heard;
    const std::string made =
        slottest::MakeAndHear(*watching, "after", {&starting}, kBackWithinMs, &heard, 3);
    EXPECT_EQ(made, "created 0");
    EXPECT_EQ(heard.front(), "eventex 0 1 3") << "the processes part";
}

// The user's semaphore sets removed under running processes (ipcrm -S): each running process's
// next write, a create and a key generation, answers CKR_OK, and each generation sends one
// generate command. Where the removal comes while a generation's command runs (its answer held
// until the sets are gone, and the segments too in a removal that takes the sets first), the key
// it made is placed, not thrown away: the call answers CKR_OK, and every process signs with it.
// (With the segments gone before a call, the call joins the others again and the sessions from
// before end, as the README says.)
struct SetsRow {
    const char* name;
    bool runtimeFolder;
    bool segmentsToo;     // the segments go after the sets
    bool insideGenerate;  // the removal comes while a generation's command runs
};

void PrintTo(const SetsRow& row, std::ostream* out) { *out << row.name; }

class SetsRemovedTest : public ::testing::TestWithParam<SetsRow> {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    static std::string SignCommand(const std::string& key) {
        return "opensign 1 " + hmtest::TestUserPin() + " " + key;
    }
    long Generated() {
        const std::string reply = bus.Answer(kLoc1, "count 00460000");
        return reply.rfind("OK ", 0) == 0 ? std::atol(reply.c_str() + 3) : -1;
    }
};

TEST_P(SetsRemovedTest, TheNextWriteOfEachRunningProcessGoesOn) {
    const SetsRow& row = GetParam();
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::RuntimeFolder runtime(row.runtimeFolder);
    if (row.runtimeFolder && !runtime.Made()) GTEST_SKIP() << "no runtime folder can be made here";
    bus.Serve("/tmp/hmsetsremoved.XXXXXX", {kLoc1});
    unlink(GetModuleConfig().logFile);
    std::vector<std::unique_ptr<Child>> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH));
        ASSERT_EQ(AskLong(*running.back(), "login 1 " + hmtest::TestUserPin()), "login 0");
        ASSERT_EQ(AskLong(*running.back(), "mkdata 1 before" + std::to_string(i)), "created 0");
    }
    auto removeSets = [&] {
        RemoveIpc("sem");
        if (row.segmentsToo) RemoveIpc("shm");
    };
    const long before = Generated();
    ASSERT_GE(before, 0);
    std::vector<std::string> keys;
    if (row.insideGenerate) {
        // The first process's generation is held once its generate command was carried out.
        Child& held = *running[0];
        const std::string pid = std::to_string(held.Pid());
        bus.Run(kLoc1, "hold " + pid + " in 0 60 after 00460000");
        held.Send("genkey inside");
        const auto deadline = Clock::now() + kBackWithin;
        std::string state;
        while ((state = bus.Answer(kLoc1, "held")) != "OK held " + pid && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(state, "OK held " + pid) << "the generation did not reach its command";
        removeSets();
        EXPECT_EQ(bus.Answer(kLoc1, "release"), "OK released");
        // The generation answers CKR_OK. Where the segments went too, the probe's next call
        // (the key's index read in the same session) joins the others again, which ends the
        // sessions from before.
        const std::string answer = held.ReadLine(kAnswerWithinMs);
        if (row.segmentsToo && answer.rfind("ERR index ", 0) == 0)
            EXPECT_EQ(answer, "ERR index " + std::to_string(CKR_SESSION_HANDLE_INVALID));
        else
            EXPECT_EQ(answer.rfind("key ", 0), 0u) << answer << ReadLog();
        keys.push_back("inside");
        EXPECT_EQ(Generated(), before + 1) << "the key was not made once";
    } else {
        removeSets();
    }
    // Each running process's next writes: the first one's begins with the key generation, the
    // second one's with the create.
    for (size_t i = 0; i < running.size(); ++i) {
        Child& c = *running[i];
        auto create = [&] {
            EXPECT_EQ(AskLong(c, "mkdata 1 after" + std::to_string(i)), "created 0")
                << "process " << i << ReadLog();
            if (row.segmentsToo) {
                // The process joined the others again: its sessions from before ended.
                ASSERT_EQ(AskLong(c, "login 1 " + hmtest::TestUserPin()), "login 0");
            }
        };
        auto generate = [&] {
            const long made = Generated();
            const std::string key = "gen" + std::to_string(i);
            EXPECT_EQ(AskLong(c, "genkey " + key).rfind("key ", 0), 0u) << "process " << i << ReadLog();
            EXPECT_EQ(Generated(), made + 1) << "process " << i;
            keys.push_back(key);
        };
        if (i == 0 && !row.segmentsToo) {
            generate();
            create();
        } else {
            create();
            generate();
        }
    }
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("operation undone"), std::string::npos) << log;
    // Every key is on the token and listed: each process, and a fresh one, signs with each.
    auto fresh = slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH);
    running.push_back(std::move(fresh));
    for (size_t i = 0; i < running.size(); ++i) {
        for (const std::string& key : keys)
            EXPECT_EQ(AskLong(*running[i], SignCommand(key)), "opensign 0") << "process " << i << " " << key;
        for (const std::string label : {"before0", "before1", "after0", "after1"})
            EXPECT_EQ(AskLong(*running[i], "finddata 1 " + label), "found slot one data") << label;
    }
    EXPECT_EQ(Generated(), before + static_cast<long>(keys.size()));
}

const SetsRow kSetsRows[] = {
    {"SetsAlone", true, false, false},
    {"SetsAloneWithoutRuntimeFolder", false, false, false},
    {"SetsAloneInsideAGeneration", true, false, true},
    {"SetsThenSegmentsInsideAGeneration", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(SetsRemoved, SetsRemovedTest, ::testing::ValuesIn(kSetsRows),
                         [](const ::testing::TestParamInfo<SetsRow>& info) {
                             return std::string(info.param.name);
                         });

// Many processes start while the user's shared objects are removed again and again (ipcrm in
// bursts, a short gap apart, as the login manager's clean-up beside a loop of starts): a start
// whose join meets removals joins again until it has joined, within its call's bound, and its
// C_Initialize answers CKR_OK, never CKR_GENERAL_ERROR.
void StartInsideBurstsOfRemovals(int starts, std::vector<std::unique_ptr<Child>>* starting) {
    // A start answers within its bound whatever the machine's load; this only stops a hang.
    constexpr int kStartWithinMs = 600000;
    std::atomic<bool> stop{false};
    std::atomic<int> removed{0};
    // Bursts of removals back to back, a short gap between bursts, until every start answered.
    std::thread remover([&] {
        while (!stop) {
            for (int i = 0; i < 10 && !stop; ++i) {
                RemoveIpc();
                ++removed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    for (int i = 0; i < starts; ++i)
        starting->push_back(std::make_unique<Child>(std::vector<std::string>{MODULE_PROBE, MODULE_PATH}));
    std::vector<std::string> started;
    for (auto& c : *starting) started.push_back(c->ReadLine(kStartWithinMs));
    stop = true;
    remover.join();
    EXPECT_GT(removed.load(), 3) << "the starts were not met by bursts of removals";
    for (int i = 0; i < starts; ++i)
        EXPECT_EQ(started[i], "ready") << "start " << i << (started[i] != "ready" ? ReadLog() : "");
}

TEST(StartJoinTest, ProcessesStartingInsideBurstsOfRemovalsAllJoin) {
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    bus.Serve("/tmp/hmstartburst.XXXXXX", {kLoc1});
    std::vector<std::unique_ptr<Child>> starting;
    StartInsideBurstsOfRemovals(60, &starting);
}

// Once the removals stop, every one of them lists the token and logs in (the call that notices
// a removal after its start joins the others again), and they share one state. (A process that
// became the first of a new state while the watch of a state that went still ran listed no token
// until a further removal: AStartBesideAWatchOfAStateThatWentGetsTheToken.)
TEST(StartJoinTest, ProcessesStartedInsideBurstsOfRemovalsAllGetTheToken) {
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    bus.Serve("/tmp/hmstartburst.XXXXXX", {kLoc1});
    constexpr int kStarts = 60;
    std::vector<std::unique_ptr<Child>> starting;
    StartInsideBurstsOfRemovals(kStarts, &starting);
    if (HasFailure()) return;
    const auto deadline = Clock::now() + kBackWithin;
    for (int i = 0; i < kStarts; ++i) {
        std::string listed = AskLong(*starting[i], "list");
        while (listed != "slots 1:1" && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            listed = AskLong(*starting[i], "list");
        }
        EXPECT_EQ(listed, "slots 1:1") << "start " << i;
        const std::string login = "login 1 " + hmtest::TestUserPin();
        std::string in = AskLong(*starting[i], login);
        while (in != "login 0" && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            in = AskLong(*starting[i], login);
        }
        EXPECT_EQ(in, "login 0") << "start " << i;
    }
    std::vector<Child*> others;
    for (int i = 1; i < kStarts; ++i) others.push_back(starting[i].get());
    std::vector<std::string> heard;
    const std::string made =
        slottest::MakeAndHear(*starting[0], "heard", others, kBackWithinMs, &heard, 3);
    EXPECT_EQ(made, "created 0");
    for (size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], "eventex 0 1 3") << "start " << i + 1 << " parted from the others";
    if (HasFailure()) {
        // What the processes logged of the bus, their slots and their joins.
        std::istringstream log(ReadLog());
        for (std::string line; std::getline(log, line);)
            if (line.find(" FUNC ") == std::string::npos &&
                (line.find("device") != std::string::npos || line.find("arrival") != std::string::npos ||
                 line.find("slot table") != std::string::npos || line.find("joining") != std::string::npos))
                std::cout << line << "\n";
    }
}

// Another user's object at one of the user's keys while the user's processes run, of the other
// kind than the user's object there (a segment at the key of the first slot's lock, a set at
// the key of the process table's segment): the kernel keeps the two apart, so a newcomer's
// start moves nobody and logs nothing of it, and a running process signs in the session it
// logged in before. A set at a set's key (the user's sets removed first) still moves the user's
// processes, exactly once.
struct KindRow {
    const char* name;
    bool runtimeFolder;
    bool segmentAtASetsKey;  // else a set at a segment's key
    bool sameKind;           // a set at the slot lock's key, once the user's sets went
};

void PrintTo(const KindRow& row, std::ostream* out) { *out << row.name; }

class OtherKindTest : public ::testing::TestWithParam<KindRow> {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    std::unique_ptr<Child> Module() {
        std::vector<std::string> argv = {MODULE_PROBE, MODULE_PATH};
        if (access("/usr/bin/setpriv", X_OK) == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-ipc_owner"});
        return std::make_unique<Child>(argv);
    }
    static std::string SignCommand(const std::string& key) {
        return "opensign 1 " + hmtest::TestUserPin() + " " + key;
    }
    // Asks until the answer comes or the deadline passes: the last answer.
    static std::string AskUntil(Child& c, const std::string& command, const std::string& answer,
                                Clock::time_point deadline) {
        std::string got = AskLong(c, command);
        while (got != answer && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            got = AskLong(c, command);
        }
        return got;
    }
};

TEST_P(OtherKindTest, AnotherUsersObjectOfTheOtherKindMovesNobody) {
    const KindRow& row = GetParam();
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    slottest::RuntimeFolder runtime(row.runtimeFolder);
    if (row.runtimeFolder && !runtime.Made()) GTEST_SKIP() << "no runtime folder can be made here";
    bus.Serve("/tmp/hmotherkind.XXXXXX", {kLoc1});
    unlink(GetModuleConfig().logFile);
    auto running = Module();
    ASSERT_EQ(running->ReadLine(), "ready");
    ASSERT_EQ(AskLong(*running, "login 1 " + hmtest::TestUserPin()), "login 0");
    std::istringstream made(AskLong(*running, "genkey k0"));
    std::string word, handle;
    made >> word >> handle;
    ASSERT_EQ(word, "key");
    ASSERT_EQ(AskLong(*running, "sign " + handle), "sign 0");

    const int32_t setKey = KeyInUse(IpcNames::SlotMutex(1));
    const int32_t segmentKey = KeyInUse(IpcNames::Make(IpcNames::kProcessNotify) + "_shm");
    ASSERT_NE(setKey, 0);
    ASSERT_NE(segmentKey, 0);
    const slottest::Listed own = slottest::ObjectsOf(geteuid());
    auto listed = [](const std::vector<int32_t>& keys, int32_t key) {
        return std::count(keys.begin(), keys.end(), key);
    };
    ASSERT_EQ(listed(own.semaphores, setKey), 1) << "the slot's lock is no set of the user";
    ASSERT_EQ(listed(own.segments, segmentKey), 1) << "the process table is no segment of the user";
    slottest::Listed object;
    if (row.sameKind || !row.segmentAtASetsKey) object.semaphores = {row.sameKind ? setKey : segmentKey};
    if (!row.sameKind && row.segmentAtASetsKey) object.segments = {setKey};
    slottest::OtherUser other(geteuid(), kOtherUid, 0600, object);
    if (other.Noted() < 0) GTEST_SKIP() << "no second user here (becoming one needs a real root)";
    if (row.sameKind) RemoveIpc("sem");
    ASSERT_EQ(other.Take(), 1) << "the key's other kind was not free";

    // A newcomer starts, signs with the running process's key and creates.
    auto newcomer = Module();
    ASSERT_EQ(newcomer->ReadLine(), "ready") << ReadLog();
    const auto deadline = Clock::now() + kBackWithin;
    EXPECT_EQ(AskUntil(*newcomer, SignCommand("k0"), "opensign 0", deadline), "opensign 0");
    EXPECT_EQ(AskLong(*newcomer, "mkdata 1 newcomer"), "created 0");

    const std::string log = ReadLog();
    const std::string owner = "owner uid " + std::to_string(kOtherUid);
    if (row.sameKind) {
        // The running process follows the move at its next call: a new session signs.
        EXPECT_EQ(AskUntil(*running, SignCommand("k0"), "opensign 0", deadline), "opensign 0");
        EXPECT_EQ(Occurrences(log, "the user's processes move to a new value"), 1u) << log;
        EXPECT_NE(log.find(owner), std::string::npos) << log;
    } else {
        // Nobody moved: the running process signs in the session it logged in before.
        EXPECT_EQ(AskLong(*running, "sign " + handle), "sign 0");
        EXPECT_EQ(log.find("move to a new value"), std::string::npos) << log;
        EXPECT_EQ(log.find("moved to another value"), std::string::npos) << log;
        EXPECT_EQ(log.find(owner), std::string::npos) << log;
        EXPECT_EQ(log.find("refusing System V"), std::string::npos) << log;
    }
    // One state: an object one of them creates is heard of by the other.
    std::vector<std::string> heard;
    EXPECT_EQ(slottest::MakeAndHear(*newcomer, "heard", {running.get()}, kBackWithinMs, &heard),
              "created 0");
    EXPECT_EQ(heard.front(), "eventex 0 1 3") << "the processes part";
    // The other user's object stays as it was made.
    const slottest::Listed still = slottest::ObjectsOf(kOtherUid);
    EXPECT_EQ(still.semaphores, object.semaphores);
    EXPECT_EQ(still.segments, object.segments);
    for (const int32_t key : still.semaphores) semctl(semget(key, 0, 0), 0, IPC_RMID);
    for (const int32_t key : still.segments) shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
}

const KindRow kKindRows[] = {
    {"SegmentAtASetsKey", true, true, false},
    {"SegmentAtASetsKeyWithoutRuntimeFolder", false, true, false},
    {"SetAtASegmentsKey", true, false, false},
    {"SetAtASegmentsKeyWithoutRuntimeFolder", false, false, false},
    {"SetAtASetsKeyMovesOnce", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(OtherKind, OtherKindTest, ::testing::ValuesIn(kKindRows),
                         [](const ::testing::TestParamInfo<KindRow>& info) {
                             return std::string(info.param.name);
                         });

const Row kRows[] = {
    {"RepeatedWithRuntimeFolder", true, Then::kNothing, 0},
    {"RepeatedWithoutRuntimeFolder", false, Then::kNothing, 0},
    {"SetsInsideAJoin", true, Then::kSetsInsideAJoin, 0},
    {"ArrivalNoticeInsideAJoin", true, Then::kNoticeInsideAJoin, 0},
    {"KeysTakenWithRuntimeFolder", true, Then::kKeysTaken, 0600},
    {"KeysTakenOpenToAllWithoutRuntimeFolder", false, Then::kKeysTaken, 0666},
    {"KeysTakenNewcomerFirstWithRuntimeFolder", true, Then::kKeysTakenNewcomerFirst, 0},
    {"KeysTakenNewcomerFirstWithoutRuntimeFolder", false, Then::kKeysTakenNewcomerFirst, 0600},
    {"SlotLockTakenAfterTheSets", true, Then::kSlotLockTaken, 0600},
    {"SlotLockTakenAfterTheSetsWithoutRuntimeFolder", false, Then::kSlotLockTaken, 0600},
    {"SlotLockTakenAfterTheSetsNewcomerFirst", true, Then::kSlotLockTakenNewcomerFirst, 0600},
    {"SlotLockTakenAfterTheSetsNewcomerFirstWithoutRuntimeFolder", false,
     Then::kSlotLockTakenNewcomerFirst, 0600},
    {"BurstOf2At50ms", true, Then::kBurst, 0, 2, 50},
    {"BurstOf3At300msWithoutRuntimeFolder", false, Then::kBurst, 0, 3, 300},
    {"BurstOf4At100ms", true, Then::kBurst, 0, 4, 100},
    {"BurstOf6At200ms", true, Then::kBurst, 0, 6, 200},
    {"BurstOf6At50msWithoutRuntimeFolder", false, Then::kBurst, 0, 6, 50},
    {"SetsRemovedInsideAnArrivalsTakeUp", true, Then::kSetsInsideAnArrivalsTakeUp, 0},
    {"SetsRemovedInsideAnArrivalsTakeUpWithoutRuntimeFolder", false,
     Then::kSetsInsideAnArrivalsTakeUp, 0},
};

INSTANTIATE_TEST_SUITE_P(Removals, SharedObjectsRemovedTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });
