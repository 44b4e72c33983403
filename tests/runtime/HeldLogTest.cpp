// Log records made while holding a cross-process lock, or inside a call's hold scope, wait for
// the outermost release: then all of them come out, once each, in the order they were made,
// whatever way the holder leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogFileTest.h"
#include "TestHelpers.h"
#include "runtime/LogHoldScope.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessMutex.h"

namespace {

const std::string kName = "rt-test_held_log";

class HeldLogTest : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        CProcessMutex::Remove(kName);
        ASSERT_EQ(m_mutex.Create(kName), IPC_OK);
    }
    void TearDown() override {
        CProcessMutex::Remove(kName);
        LogFileTest::TearDown();
    }

    // Runs body once under the test's lock and once inside a call's scope, each time with an
    // empty log file. body(scope, release) logs while held; release() ends the hold.
    template <class Body>
    void ForEachHold(Body body) {
        for (const bool byScope : {false, true}) {
            SCOPED_TRACE(byScope ? "call scope" : "lock");
            EmptyLog();
            StderrCapture err;
            std::optional<LogHoldScope> scope;
            if (byScope) {
                scope.emplace();
            } else {
                ASSERT_EQ(m_mutex.Lock(), IPC_OK);
            }
            const auto release = [&] {
                if (byScope) {
                    scope.reset();
                } else {
                    ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
                }
            };
            body(scope, release);
        }
    }

    // The file's lines that carry one of the test's marks ("rec-..."), in file order.
    std::vector<std::string> Marks() const {
        std::vector<std::string> marks;
        std::string text = ReadFileText(m_path);
        for (size_t at = text.find("rec-"); at != std::string::npos; at = text.find("rec-", at)) {
            size_t end = text.find_first_of(" \n", at);
            marks.push_back(text.substr(at, end - at));
            at = end;
        }
        return marks;
    }

    CProcessMutex m_mutex;
};

void LogMarks(const std::vector<std::string>& marks) {
    for (const std::string& m : marks) HM_LOG_INFO("%s", m.c_str());
}

TEST_F(HeldLogTest, RecordsWaitForTheOutermostReleaseAndKeepTheirOrder) {
    StderrCapture err;
    HM_LOG_INFO("rec-before");
    ASSERT_EQ(m_mutex.Lock(), IPC_OK);
    HM_LOG_INFO("rec-1");
    HM_LOG_ERROR("rec-2");
    // A dump longer than one pipe write goes alone, between its neighbours.
    std::vector<unsigned char> bytes(1000, 0x41);
    HM_LOG_HEX("rec-3", bytes.data(), bytes.size());
    ASSERT_EQ(m_mutex.Lock(), IPC_OK);
    HM_LOG_WARN("rec-4");
    ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
    EXPECT_EQ(Marks(), std::vector<std::string>{"rec-before"}) << "written under the lock";
    ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
    HM_LOG_INFO("rec-after");
    const std::vector<std::string> expected = {"rec-before", "rec-1", "rec-2", "rec-3", "rec-4",
                                               "rec-after"};
    EXPECT_EQ(Marks(), expected);
    const std::string text = ReadFileText(m_path);
    EXPECT_NE(text.find("rec-3\n"), std::string::npos);
    EXPECT_NE(text.find("41 41 41 41 41 41 41 41 - 41"), std::string::npos);
    // The echo keeps the same order and the error its colours.
    const std::string console = err.Text();
    size_t at = 0;
    for (const std::string& mark : expected) {
        at = console.find(mark, at);
        EXPECT_NE(at, std::string::npos) << mark;
    }
    EXPECT_NE(console.find("ERR: rec-2\x1b[0m\n"), std::string::npos);
}

// A call's scope holds its records to its end, and nests either way with the lock holds.
TEST_F(HeldLogTest, ScopeRecordsWaitForTheOutermostHoldEitherWayOfNesting) {
    struct Nesting {
        const char* name;
        std::function<void(CProcessMutex&, const std::function<void()>& check)> run;
    };
    const Nesting nestings[] = {
        {"lock inside the scope",
         [](CProcessMutex& m, const std::function<void()>& check) {
             LogHoldScope scope;
             HM_LOG_INFO("rec-1");
             ASSERT_EQ(m.Lock(), IPC_OK);
             HM_LOG_ERROR("rec-2");
             ASSERT_EQ(m.Unlock(), IPC_OK);
             {
                 LogHoldScope inner;
                 HM_LOG_WARN("rec-3");
             }
             check();
         }},
        {"scope inside the lock",
         [](CProcessMutex& m, const std::function<void()>& check) {
             ASSERT_EQ(m.Lock(), IPC_OK);
             HM_LOG_INFO("rec-1");
             {
                 LogHoldScope scope;
                 HM_LOG_ERROR("rec-2");
             }
             HM_LOG_WARN("rec-3");
             check();
             ASSERT_EQ(m.Unlock(), IPC_OK);
         }},
    };
    for (const Nesting& nesting : nestings) {
        SCOPED_TRACE(nesting.name);
        EmptyLog();
        StderrCapture err;
        HM_LOG_INFO("rec-before");
        nesting.run(m_mutex, [&] {
            EXPECT_EQ(Marks(), std::vector<std::string>{"rec-before"}) << "written inside";
        });
        HM_LOG_INFO("rec-after");
        const std::vector<std::string> expected = {"rec-before", "rec-1", "rec-2", "rec-3",
                                                   "rec-after"};
        EXPECT_EQ(Marks(), expected);
        const std::string console = err.Text();
        size_t at = 0;
        for (const std::string& mark : expected) {
            at = console.find(mark, at);
            EXPECT_NE(at, std::string::npos) << mark;
        }
    }
}

// Every way out of a held section writes what was held.
TEST_F(HeldLogTest, EveryWayOutOfTheSectionWritesTheRecords) {
    struct Way {
        const char* name;
        std::function<void(CProcessMutex&)> run;  // takes the lock, logs rec-1 and rec-2, leaves
    };
    auto logBoth = [] { LogMarks({"rec-1", "rec-2"}); };
    const Way ways[] = {
        {"unlock", [&](CProcessMutex& m) { m.Lock(); logBoth(); m.Unlock(); }},
        {"try lock", [&](CProcessMutex& m) { ASSERT_EQ(m.TryLock(), IPC_OK); logBoth(); m.Unlock(); }},
        {"timed lock", [&](CProcessMutex& m) { ASSERT_EQ(m.TimedLock(1000), IPC_OK); logBoth(); m.Unlock(); }},
        {"holder on an exception",
         [&](CProcessMutex& m) {
             try {
                 m.Lock();
                 ProcessMutexHolder holder(&m);
                 logBoth();
                 throw std::runtime_error("out");
             } catch (const std::runtime_error&) {
             }
         }},
        {"closed while held", [&](CProcessMutex& m) { m.Lock(); logBoth(); m.Close(); }},
        {"destroyed while held", [&](CProcessMutex& m) { m.Lock(); logBoth(); m.Destroy(); }},
        {"call scope ends", [&](CProcessMutex&) { LogHoldScope scope; logBoth(); }},
        {"call scope unwinds on an exception",
         [&](CProcessMutex&) {
             try {
                 LogHoldScope scope;
                 logBoth();
                 throw std::runtime_error("out");
             } catch (const std::runtime_error&) {
             }
         }},
        {"closed while held inside a call scope",
         [&](CProcessMutex& m) {
             LogHoldScope scope;
             m.Lock();
             logBoth();
             m.Close();
         }},
        {"thread ends while holding",
         [&](CProcessMutex& m) {
             std::thread([&] { m.Lock(); logBoth(); }).join();
             m.Destroy();
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        StderrCapture err;
        EmptyLog();
        CProcessMutex mutex;
        CProcessMutex::Remove(kName);
        ASSERT_EQ(mutex.Create(kName), IPC_OK);
        way.run(mutex);
        HM_LOG_INFO("rec-3");
        EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-1", "rec-2", "rec-3"}));
    }
}

// A child of fork holds nothing: it writes its own records at once and never the parent's,
// whether the parent holds them for a lock or for a call.
TEST_F(HeldLogTest, ForkedChildLeavesTheHeldRecordsToTheParent) {
    ForEachHold([&](std::optional<LogHoldScope>& scope, const auto& release) {
        HM_LOG_INFO("rec-parent");
        pid_t child = ForkChild([&] {
            HM_LOG_INFO("rec-child");
            scope.reset();  // the parent's scope ends in the child too: it writes nothing
            exit(0);        // runs the thread's exit handlers, as a normal exit does
            return 0;
        });
        ASSERT_EQ(WaitChild(child), 0);
        EXPECT_EQ(Marks(), std::vector<std::string>{"rec-child"});
        ASSERT_NO_FATAL_FAILURE(release());
        EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-child", "rec-parent"}));
    });
}

// A process that exits holding a lock writes the held records; destructors that run later in
// the exit still log under locks (their records then go out at once).
TEST_F(HeldLogTest, ExitWritesHeldRecordsAndLaterDestructorsStillLog) {
    StderrCapture err;
    struct LogsAtExit {
        ~LogsAtExit() {
            CProcessMutex m;  // a lock of its own: the child still holds the test's
            if (m.Create(kName + "-exit") != IPC_OK || m.Lock() != IPC_OK) return;
            HM_LOG_INFO("rec-static");
            m.Destroy();
        }
    };
    pid_t child = ForkChild([] {
        static LogsAtExit atExit;  // destroyed after the thread's end handler has run
        (void)atExit;
        CProcessMutex m;
        if (m.Open(kName) != IPC_OK || m.Lock() != IPC_OK) return 1;
        HM_LOG_INFO("rec-held");
        exit(0);
        return 0;
    });
    ASSERT_EQ(WaitChild(child), 0);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-held", "rec-static"}));

    // A process that exits inside a call's scope (its destructor never runs) writes them too.
    EmptyLog();
    child = ForkChild([] {
        // Left open on purpose, in static storage so that no leak check minds it.
        alignas(LogHoldScope) static unsigned char storage[sizeof(LogHoldScope)];
        new (storage) LogHoldScope;
        HM_LOG_INFO("rec-in-call");
        exit(0);
        return 0;
    });
    ASSERT_EQ(WaitChild(child), 0);
    EXPECT_EQ(Marks(), std::vector<std::string>{"rec-in-call"});
}

// A hold that logs much writes early, and still loses and reorders nothing.
TEST_F(HeldLogTest, LongHoldWritesEarlyAndLosesNothing) {
    std::vector<std::string> marks;
    for (int i = 0; i < 1000; ++i) marks.push_back("rec-" + std::to_string(i));
    ForEachHold([&](std::optional<LogHoldScope>&, const auto& release) {
        LogMarks(marks);
        const size_t early = Marks().size();
        EXPECT_GT(early, 0u);
        EXPECT_LT(early, marks.size());
        ASSERT_NO_FATAL_FAILURE(release());
        EXPECT_EQ(Marks(), marks);
    });
}

// A hold whose oldest record is over a second old writes it with the next record.
TEST_F(HeldLogTest, OldRecordsAreWrittenEarly) {
    StderrCapture err;
    LogHoldScope scope;
    const time_t start = time(nullptr);
    HM_LOG_INFO("rec-old");
    HM_LOG_INFO("rec-young");
    EXPECT_TRUE(Marks().empty());
    while (time(nullptr) < start + 2) usleep(20000);
    HM_LOG_INFO("rec-late");
    EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-old", "rec-young"}));
}

// A thread about to wait for a lock another holds writes what it holds first: the holder may
// keep the lock for as long as a dialog stays open.
TEST_F(HeldLogTest, WaitingForALockWritesTheHeldRecordsFirst) {
    StderrCapture err;
    ASSERT_EQ(m_mutex.Lock(), IPC_OK);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        LogHoldScope scope;
        HM_LOG_INFO("rec-1");
        CProcessMutex other;
        ASSERT_EQ(other.Open(kName), IPC_OK);
        tid = gettid();
        ASSERT_EQ(other.Lock(), IPC_OK);
        locked = true;
        HM_LOG_INFO("rec-2");
        other.Unlock();
    });
    ASSERT_TRUE(WaitUntilBlocked(tid));
    EXPECT_TRUE(WaitUntil([&] { return !Marks().empty(); }, 3000));
    EXPECT_FALSE(locked);
    EXPECT_EQ(Marks(), std::vector<std::string>{"rec-1"});
    ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
    waiter.join();
    EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-1", "rec-2"}));

    // Not waiting: nothing goes out before the scope ends.
    EmptyLog();
    {
        LogHoldScope scope;
        HM_LOG_INFO("rec-3");
        ASSERT_EQ(m_mutex.Lock(), IPC_OK);
        EXPECT_TRUE(Marks().empty());
        ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
    }
    EXPECT_EQ(Marks(), std::vector<std::string>{"rec-3"});
}

}  // namespace
