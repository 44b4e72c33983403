// Log records made while holding a cross-process lock wait for the lock's release: then all of
// them come out, once each, in the order they were made, whatever way the holder leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessMutex.h"

namespace {

const std::string kName = "rt-test_held_log";

class HeldLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = GetModuleConfig().logFile;
        MessageLogger::Instance().SetLogFile(m_path);
        unlink(m_path.c_str());
        CProcessMutex::Remove(kName);
        ASSERT_EQ(m_mutex.Create(kName), IPC_OK);
    }
    void TearDown() override {
        CProcessMutex::Remove(kName);
        MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile);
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

    std::string m_path;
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
        {"thread ends while holding",
         [&](CProcessMutex& m) {
             std::thread([&] { m.Lock(); logBoth(); }).join();
             m.Destroy();
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        StderrCapture err;
        unlink(m_path.c_str());
        CProcessMutex mutex;
        CProcessMutex::Remove(kName);
        ASSERT_EQ(mutex.Create(kName), IPC_OK);
        way.run(mutex);
        HM_LOG_INFO("rec-3");
        EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-1", "rec-2", "rec-3"}));
    }
}

// A child of fork holds no lock: it writes its own records at once and never the parent's.
TEST_F(HeldLogTest, ForkedChildLeavesTheHeldRecordsToTheParent) {
    StderrCapture err;
    ASSERT_EQ(m_mutex.Lock(), IPC_OK);
    HM_LOG_INFO("rec-parent");
    pid_t child = ForkChild([] {
        HM_LOG_INFO("rec-child");
        exit(0);  // runs the thread's exit handlers, as a normal exit does
        return 0;
    });
    ASSERT_EQ(WaitChild(child), 0);
    EXPECT_EQ(Marks(), std::vector<std::string>{"rec-child"});
    ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"rec-child", "rec-parent"}));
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
}

// A hold that logs much writes early, and still loses and reorders nothing.
TEST_F(HeldLogTest, LongHoldWritesEarlyAndLosesNothing) {
    StderrCapture err;
    std::vector<std::string> marks;
    for (int i = 0; i < 1000; ++i) marks.push_back("rec-" + std::to_string(i));
    ASSERT_EQ(m_mutex.Lock(), IPC_OK);
    LogMarks(marks);
    const size_t early = Marks().size();
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, marks.size());
    ASSERT_EQ(m_mutex.Unlock(), IPC_OK);
    EXPECT_EQ(Marks(), marks);
}

}  // namespace
