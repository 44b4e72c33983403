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
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11.h"
#include "tests/common/PrivateUserFolder.h"
#include "tests/common/ProcessChild.h"
#include "tests/common/UserSession.h"
#include "tests/slot/OtherUser.h"
#include "tests/slot/RuntimeFolder.h"

namespace {

using slottest::Ask;
using slottest::Child;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoc1 = 0x14200000;
constexpr uint32_t kLoc2 = 0x14300000;
constexpr uid_t kOtherUid = 4321;
// Removals while every process has a call under way.
constexpr int kRemovals = 6;
// Only stops a process that never gets its token back: a busy machine stays far below it.
constexpr int kBackWithinMs = 30000;
constexpr auto kBackWithin = std::chrono::milliseconds(kBackWithinMs);

std::string ReadLog() {
    std::ifstream in(GetModuleConfig().logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes the namespace's System V objects as the login manager does: ipcrm -a removes the
// segments, then the semaphore sets; `kind` "sem" removes the sets alone.
void RemoveIpc(const std::string& kind = std::string()) {
    Child ipcrm({"/usr/bin/ipcrm", kind.empty() ? "--all" : "--all=" + kind});
    EXPECT_EQ(ipcrm.Wait(), 0);
}

// What follows the removals.
enum class Then {
    kNothing,
    // The sets of one more removal go while a running process joins the others again, after
    // its segments went (held at the first command of its first token's connection).
    kSetsInsideAJoin,
    // Right after one more removal another user takes every key of the value in use; the
    // running processes call first, or a process starts first.
    kKeysTaken,
    kKeysTakenNewcomerFirst,
};

struct Row {
    const char* name;
    bool runtimeFolder;
    Then then;
    mode_t mode;  // of the other user's objects
};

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
            ASSERT_EQ(Ask(*w.child, "list"), slots);
            ASSERT_EQ(
                Ask(*w.child, "login " + std::to_string(m_keySlot) + " " + hmtest::TestUserPin()),
                "login 0");
            ASSERT_EQ(Ask(*w.child, "genkey " + w.key).rfind("key ", 0), 0u);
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
            if (m_workers[i].child->ReadLine() == "created 0") m_created.push_back(labels[i]);
        }
    }
    // Asks until the answer comes or the deadline passes: the last answer.
    static std::string Until(Child& c, const std::string& command, const std::string& answer,
                             Clock::time_point deadline) {
        std::string got;
        do {
            got = Ask(c, command);
        } while (got != answer && Clock::now() < deadline);
        return got;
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
    const bool two = row.then == Then::kSetsInsideAJoin;
    bus.Serve("/tmp/hmremoved.XXXXXX",
              two ? std::vector<uint32_t>{kLoc1, kLoc2} : std::vector<uint32_t>{kLoc1});
    const std::string slots = two ? "slots 1:1 2:1" : "slots 1:1";
    m_keySlot = two ? 2 : 1;
    unlink(GetModuleConfig().logFile);
    StartWorkers(slots);
    if (HasFatalFailure()) return;

    for (int round = 0; round < kRemovals; ++round) {
        CallAll(std::to_string(round) + "a", [] { RemoveIpc(); });
        CallAll(std::to_string(round) + "b");
    }

    std::unique_ptr<Child> newcomer;
    std::unique_ptr<slottest::OtherUser> other;
    int taken = 0;
    switch (row.then) {
        case Then::kNothing:
            RemoveIpc();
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
            held.ReadLine();
            break;
        }
        case Then::kKeysTaken:
        case Then::kKeysTakenNewcomerFirst: {
            other = std::make_unique<slottest::OtherUser>(geteuid(), kOtherUid, row.mode);
            const int noted = other->Noted();
            if (noted < 0) GTEST_SKIP() << "no second user here (becoming one needs a real root)";
            ASSERT_GT(noted, 0) << "the system lists no object of the user";
            RemoveIpc();
            taken = other->Take();
            EXPECT_EQ(taken, noted) << "a key of the value was not free";
            if (row.then == Then::kKeysTakenNewcomerFirst) newcomer = Module();
            break;
        }
    }

    // Every running process opens a session and signs, and lists its tokens, within a bound of
    // the last removal.
    const auto deadline = Clock::now() + kBackWithin;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        Child& c = *m_workers[i].child;
        EXPECT_EQ(Until(c, SignCommand(m_workers[i].key), "opensign 0", deadline), "opensign 0")
            << "process " << i << " did not get its token back";
        EXPECT_EQ(Ask(c, "list"), slots) << "process " << i;
    }
    if (other) {
        // A process started meanwhile, or now, works as well.
        if (!newcomer) newcomer = Module();
        ASSERT_EQ(newcomer->ReadLine(), "ready");
        EXPECT_EQ(Until(*newcomer, SignCommand(m_workers[2].key), "opensign 0",
                        Clock::now() + kBackWithin),
                  "opensign 0");
        // The user's processes moved away from the other user's objects, which stay; the log
        // names them with their owner.
        const slottest::Listed still = slottest::ObjectsOf(kOtherUid);
        EXPECT_EQ(static_cast<int>(still.semaphores.size() + still.segments.size()), taken);
        const std::string log = ReadLog();
        EXPECT_NE(log.find("the user's processes move to a new value"), std::string::npos) << log;
        EXPECT_NE(log.find("owner uid " + std::to_string(kOtherUid)), std::string::npos) << log;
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
        EXPECT_EQ(Ask(*fresh, "finddata 1 " + label), "found slot one data") << label;
    for (const Worker& w : m_workers)
        EXPECT_EQ(Ask(*fresh, SignCommand(w.key)), "opensign 0") << w.key;
    EXPECT_GT(m_created.size(), 0u);
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("store operation without the slot lock"), std::string::npos) << log;
}

const Row kRows[] = {
    {"RepeatedWithRuntimeFolder", true, Then::kNothing, 0},
    {"RepeatedWithoutRuntimeFolder", false, Then::kNothing, 0},
    {"SetsInsideAJoin", true, Then::kSetsInsideAJoin, 0},
    {"KeysTakenWithRuntimeFolder", true, Then::kKeysTaken, 0600},
    {"KeysTakenOpenToAllWithoutRuntimeFolder", false, Then::kKeysTaken, 0666},
    {"KeysTakenNewcomerFirstWithRuntimeFolder", true, Then::kKeysTakenNewcomerFirst, 0},
    {"KeysTakenNewcomerFirstWithoutRuntimeFolder", false, Then::kKeysTakenNewcomerFirst, 0600},
};

INSTANTIATE_TEST_SUITE_P(Removals, SharedObjectsRemovedTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });
