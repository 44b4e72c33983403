#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogFileTest.h"
#include "TestHelpers.h"
#include "runtime/LogFile.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"

namespace {

class LoggerTest : public LogFileTest {
protected:
    // Moves the file at the path aside to PATH.moved (change 0), removes it (1) or puts another
    // file in its place (2), then waits the log's bound; false when the change failed.
    static bool ChangeAndWaitTheBound(int change, const std::string& path) {
        const std::string moved = path + ".moved", other = path + ".other";
        bool changed = false;
        if (change == 0) {
            changed = rename(path.c_str(), moved.c_str()) == 0;
        } else if (change == 1) {
            changed = unlink(path.c_str()) == 0;
        } else {
            changed = close(open(other.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 &&
                      rename(other.c_str(), path.c_str()) == 0;
        }
        const auto bound = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(LogFile::kFollowWithinMs);
        while (std::chrono::steady_clock::now() < bound) std::this_thread::sleep_until(bound);
        return changed;
    }

    std::string Prefix() const {
        return "[" + std::to_string(getpid()) + "-" +
               std::to_string(static_cast<long>(pthread_self())) + "] ";
    }
};

TEST_F(LoggerTest, EmptyFormatWritesNothing) {
    StderrCapture err;
    const char* empty = "";
    MessageLogger::Instance().Log(empty, 0);
    EXPECT_EQ(access(m_path.c_str(), F_OK), -1);
}

TEST_F(LoggerTest, PrefixFollowsLevelAndLevelPersists) {
    MessageLogger& log = MessageLogger::Instance();
    StderrCapture err;
    log.SetLevel(MessageLogger::Error);
    log.SetFileLine("/some/dir/slot.cpp", 42);
    log.Log("first %d", 1);
    log.Log("second");  // level, file and line stay until set again
    log.SetLevel(MessageLogger::Warning);
    log.Log("third");
    log.SetLevel(MessageLogger::Info);
    log.Log("fourth");
    std::string file = ReadFileText(m_path);
    std::string p = Prefix();
    std::string stamp = R"(\d\d/\d\d \d\d:\d\d:\d\d )";
    std::string esc = std::regex_replace(p, std::regex(R"([\[\]])"), R"(\$&)");
    std::regex expected(stamp + esc + R"(slot\.cpp\(42\) ERR: first 1\n)" + stamp + esc +
                        R"(slot\.cpp\(42\) ERR: second\n)" + stamp + esc + R"(WRN: third\n)" +
                        stamp + esc + R"(fourth\n)");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    std::string console = err.Text();
    EXPECT_NE(console.find("\x1b[1;33;41m"), std::string::npos);
    EXPECT_NE(console.find("ERR: first 1\x1b[0m\n"), std::string::npos);
    EXPECT_NE(console.find(p + "fourth\n"), std::string::npos);
}

TEST_F(LoggerTest, NewThreadStartsWithPlainPrefixAndOwnLevel) {
    MessageLogger::Instance().SetLevel(MessageLogger::Error);
    StderrCapture err;
    std::string threadPrefix;
    std::thread t([&] {
        threadPrefix = "[" + std::to_string(getpid()) + "-" +
                       std::to_string(static_cast<long>(pthread_self())) + "] ";
        MessageLogger::Instance().Log("from thread");
    });
    t.join();
    EXPECT_NE(ReadFileText(m_path).find(threadPrefix + "from thread\n"), std::string::npos);
    MessageLogger::Instance().SetLevel(MessageLogger::Info);
}

TEST_F(LoggerTest, TextIsNeverAFormatAndLongTextIsCut) {
    MessageLogger& log = MessageLogger::Instance();
    StderrCapture err;
    log.SetLevel(MessageLogger::Info);
    log.Log("%s", "100%s%n%d");
    std::string mid(300, 'm');
    log.Log("%s", mid.c_str());
    std::string huge(1000, 'h');
    log.Log("%s", huge.c_str());
    log.Write("%s%s%s raw");
    std::string file = ReadFileText(m_path);
    EXPECT_NE(file.find(Prefix() + "100%s%n%d\n"), std::string::npos);
    EXPECT_NE(file.find(Prefix() + mid + "\n"), std::string::npos);
    std::string cut = Prefix() + std::string(511 - Prefix().size(), 'h') + "\n";
    EXPECT_NE(file.find(cut), std::string::npos);
    EXPECT_NE(file.find(" %s%s%s raw\n"), std::string::npos);
    // The echo goes to standard error only, never to standard output.
    EXPECT_NE(err.Text().find("%s%s%s raw"), std::string::npos);
}

TEST_F(LoggerTest, FileIsOwnerOnlyAndPlantedPathsAreRefused) {
    MessageLogger& log = MessageLogger::Instance();
    StderrCapture err;
    log.Log("create");
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    unlink(m_path.c_str());
    std::string target = "/tmp/rt_log_target";
    ASSERT_EQ(close(open(target.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0);
    log.Log("through link");
    EXPECT_EQ(ReadFileText(target), "");

    // A hard link to another file of the user.
    unlink(m_path.c_str());
    ASSERT_EQ(link(target.c_str(), m_path.c_str()), 0);
    log.Log("through hard link");
    EXPECT_EQ(ReadFileText(target), "");

    unlink(m_path.c_str());
    ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0);
    log.Log("into fifo");  // must not block
    unlink(m_path.c_str());

    if (geteuid() == 0) {
        ASSERT_EQ(close(open(m_path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        if (chown(m_path.c_str(), 4321, 4321) != 0) {
            GTEST_SKIP() << "another user's file: no other uid exists here (a user namespace maps this user alone)" ;
        }
        log.Log("foreign file");
        EXPECT_EQ(ReadFileText(m_path), "");
    }
}

TEST_F(LoggerTest, LoggingKeepsErrno) {
    StderrCapture err;
    errno = EDEADLK;
    HM_LOG_ERROR("failed %d", 5);
    HM_LOG_HEX("dump:", reinterpret_cast<const unsigned char*>("abc"), 3);
    MessageLogger::Instance().Log("plain");
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_NE(ReadFileText(m_path).find("LoggerTest.cpp("), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentMessagesStayWhole) {
    StderrCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2 == 0) {
                    HM_LOG_ERROR("err-%d-%d", t, i);
                } else {
                    HM_LOG_INFO("info-%d-%d", t, i);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string file = ReadFileText(m_path);
    std::regex line(
        R"(\d\d/\d\d \d\d:\d\d:\d\d \[\d+-\d+\] (LoggerTest\.cpp\(\d+\) ERR: err-[0246]|info-[1357])-\d+)");
    size_t count = 0;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string one = file.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, 400u);
}

// The log keeps its file open between records; a removed or rotated file must not swallow
// the records that follow once the watch has reported it (taken in at once here).
TEST_F(LoggerTest, RemovedOrRotatedFileGetsTheNextRecordInANewFile) {
    StderrCapture err;
    MessageLogger& log = MessageLogger::Instance();
    log.SetLevel(MessageLogger::Info);
    log.Log("before removal");
    ASSERT_EQ(unlink(m_path.c_str()), 0);
    MessageLogger::FollowLogFile();
    log.Log("after removal");
    std::string file = ReadFileText(m_path);
    EXPECT_EQ(file.find("before removal"), std::string::npos);
    EXPECT_NE(file.find(Prefix() + "after removal\n"), std::string::npos);

    std::string rotated = m_path + ".1";
    ASSERT_EQ(rename(m_path.c_str(), rotated.c_str()), 0);
    MessageLogger::FollowLogFile();
    log.Log("after rotation");
    EXPECT_EQ(ReadFileText(rotated).find("after rotation"), std::string::npos);
    EXPECT_NE(ReadFileText(m_path).find(Prefix() + "after rotation\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file of the user put in its place is followed; a second name of the held file is
    // refused as at an opening.
    const std::string other = "/tmp/rt_log_other";
    ASSERT_EQ(close(open(other.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(rename(other.c_str(), m_path.c_str()), 0);
    MessageLogger::FollowLogFile();
    log.Log("after replacement");
    // The record begins the file, behind its stamp.
    EXPECT_EQ(ReadFileText(m_path).find(Prefix() + "after replacement\n"), 15u);
    ASSERT_EQ(link(m_path.c_str(), other.c_str()), 0);
    MessageLogger::FollowLogFile();
    log.Log("after a second name");
    EXPECT_EQ(ReadFileText(other).find("after a second name"), std::string::npos);
    unlink(other.c_str());
    unlink(rotated.c_str());
}

// The watch's own thread follows a removed file: it lets the file's lock go, which another
// open file of it sees, and the next record then starts a new file.
TEST_F(LoggerTest, TheWatchThreadAloneFollowsARemovedFile) {
    StderrCapture err;
    MessageLogger& log = MessageLogger::Instance();
    log.Log("before removal");
    const int other = open(m_path.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the log keeps no lock on its file";
    ASSERT_EQ(unlink(m_path.c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] { return flock(other, LOCK_EX | LOCK_NB) == 0; }))
        << "the watch never reported the removal";
    close(other);
    log.Log("after removal");
    EXPECT_NE(ReadFileText(m_path).find("after removal"), std::string::npos);
}

// With no hand on the watch: a record begun the log's bound after its file was moved, removed
// or replaced goes into the path's file, however late the watch's thread runs. The wait is
// the bound under test, not a guess at the thread.
TEST_F(LoggerTest, ARecordBegunTheBoundAfterAMoveGoesIntoThePathsFile) {
    StderrCapture err;
    MessageLogger& log = MessageLogger::Instance();
    log.SetLevel(MessageLogger::Info);
    for (int trial = 0; trial < 30; ++trial) {
        log.Log("before %d", trial);
        ASSERT_TRUE(ChangeAndWaitTheBound(trial % 3, m_path));
        log.Log("after %d", trial);
        EXPECT_NE(ReadFileText(m_path).find("after " + std::to_string(trial) + "\n"),
                  std::string::npos)
            << "trial " << trial;
    }
    unlink((m_path + ".moved").c_str());
}

// With the watch held back (one that never reports, as a watch thread that does not get to
// run), the look alone moves the records: a batch begun the bound after the file was moved,
// removed or replaced goes into the path's new file.
TEST_F(LoggerTest, WithTheWatchHeldBackABatchBegunTheBoundAfterAMoveGoesIntoThePathsFile) {
    const std::string path = m_path + ".held";
    constexpr uint64_t kLimit = 1u << 30;  // far from the bound: the shared lock is kept
    // Kept for the life of the process, as the logger keeps its own: the watch's thread runs
    // until the process ends.
    static LogFile& file = *new LogFile([](int, uint32_t) {});
    auto append = [&](const std::string& text) {
        const int fd = file.Begin(path, kLimit, text.size());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        file.End(text.size());
    };
    unlink(path.c_str());
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        append("before\n");
        ASSERT_TRUE(ChangeAndWaitTheBound(change, path));
        append("after\n");
        EXPECT_EQ(ReadFileText(path), "after\n");
    }
    unlink((path + ".moved").c_str());
    file.Close();
    unlink(path.c_str());
}

TEST_F(LoggerTest, ChildRecordsCarryTheChildsProcessId) {
    StderrCapture err;
    HM_LOG_INFO("parent before fork");
    pid_t child = ForkChild([] {
        HM_LOG_INFO("child record");
        return 0;
    });
    ASSERT_EQ(WaitChild(child), 0);
    HM_LOG_INFO("parent after fork");
    std::string file = ReadFileText(m_path);
    size_t childLine = file.find("child record");
    ASSERT_NE(childLine, std::string::npos);
    size_t lineStart = file.rfind('\n', childLine);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_NE(file.substr(lineStart, childLine - lineStart).find("[" + std::to_string(child) + "-"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find(Prefix() + "parent after fork\n"), std::string::npos);
}

TEST(HexDumpTest, Layout) {
    unsigned char data[17];
    for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>(0x41 + i);
    data[0] = 0x00;
    data[1] = 0x7F;
    data[2] = 0x80;
    std::string sixteen = FormatHexDump(data, 16);
    EXPECT_EQ(sixteen,
              "    00 7F 80 44 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50     ...DEFGHIJKLMNOP\n");
    EXPECT_EQ(sixteen.size(), 75u);
    std::string seventeen = FormatHexDump(data, 17);
    EXPECT_EQ(seventeen.substr(75), std::string("    51 ") + std::string(51, ' ') + "Q");
    std::string eight = FormatHexDump(data + 8, 8);
    EXPECT_EQ(eight.find('-'), std::string::npos);
    EXPECT_EQ(eight.size(), 58u + 8);
    EXPECT_EQ(eight.substr(58), "IJKLMNOP");
    std::string nine = FormatHexDump(data + 8, 9);
    EXPECT_EQ(nine.substr(28, 2), "- ");
    EXPECT_EQ(nine.substr(58), "IJKLMNOPQ");
    EXPECT_EQ(FormatHexDump(data, 0), "");
}

TEST_F(LoggerTest, LogHexWritesTitleThenDumpAsTwoRecords) {
    StderrCapture err;
    const unsigned char data[] = {0x01, 0x02};
    MessageLogger::Instance().SetLevel(MessageLogger::Info);
    MessageLogger::Instance().LogHex("to be signed:%s\n", data, 2);
    std::string file = ReadFileText(m_path);
    EXPECT_NE(file.find(" to be signed:%s\n\n"), std::string::npos);
    EXPECT_NE(file.find(" " + FormatHexDump(data, 2) + "\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(LoggerForkTest, ChildCanLogWhileParentThreadsLog) {
    StderrCapture err;
    std::atomic<bool> stop{false};
    std::thread noisy([&] {
        while (!stop) HM_LOG_INFO("parent thread line");
    });
    for (int i = 0; i < 20; ++i) {
        pid_t child = ForkChild([] {
            alarm(10);  // a deadlocked logger ends the child with SIGALRM
            HM_LOG_INFO("child line");
            return 0;
        });
        EXPECT_EQ(WaitChild(child), 0);
    }
    stop = true;
    noisy.join();
}

}  // namespace
