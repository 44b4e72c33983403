// The log file is bounded: past its size it becomes its name + ".1" (replacing the older one)
// and the records go on into a new file, also when several processes find it full at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "LogFileTest.h"
#include "TestHelpers.h"
#include "tests/common/PipedProcess.h"
#include "runtime/LogHoldScope.h"
#include "runtime/LogRotation.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"

namespace {

constexpr uint64_t kBound = 4096;

class LogRotationTest : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        unlink(Rotated().c_str());
        MessageLogger::Instance().SetLogLimit(kBound);
    }
    void TearDown() override {
        MessageLogger::Instance().SetLogLimit(GetModuleConfig().logMaxBytes);
        unlink(Rotated().c_str());
        LogFileTest::TearDown();
    }

    std::string Rotated() const { return RotatedLogPath(m_path); }

    // The names of the log's files in its folder.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        const std::string base = m_path.substr(m_path.rfind('/') + 1);
        for (const std::string& name : {base, base + ".1", base + ".2"}) {
            if (access(("/tmp/" + name).c_str(), F_OK) == 0) names.insert(name);
        }
        return names;
    }

    static off_t SizeOf(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // The numbers of the lines "<tag> <number> ..." in the file, in order.
    static std::vector<int> Numbers(const std::string& path, const std::string& tag) {
        std::vector<int> numbers;
        std::istringstream lines(ReadFileText(path));
        const std::regex record(".*\\] " + tag + " (\\d+) x+$");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_match(line, m, record)) numbers.push_back(std::stoi(m[1]));
        }
        return numbers;
    }
};

const std::string kPadding(60, 'x');

TEST_F(LogRotationTest, RecordsGoOnIntoANewFileAndAtMostTwoFilesStay) {
    StderrCapture err;
    MessageLogger::Instance().SetLevel(MessageLogger::Info);
    for (int i = 0; i < 400; ++i) MessageLogger::Instance().Log("rec %d %s", i, kPadding.c_str());
    EXPECT_EQ(Files(), (std::set<std::string>{"Corvinlet7700BHM.log", "Corvinlet7700BHM.log.1"}));
    // Moved aside once past the bound, not long after.
    EXPECT_GE(SizeOf(Rotated()), static_cast<off_t>(kBound));
    EXPECT_LT(SizeOf(Rotated()), static_cast<off_t>(kBound + 200));
    EXPECT_LT(SizeOf(m_path), static_cast<off_t>(kBound + 200));
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The two files hold the newest records without a gap, the last one last.
    std::vector<int> kept = Numbers(Rotated(), "rec");
    const std::vector<int> current = Numbers(m_path, "rec");
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 399);
    for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
    MessageLogger::Instance().Log("rec %d %s", 400, kPadding.c_str());
    EXPECT_EQ(Numbers(m_path, "rec").back(), 400);
}

// Two processes hold the same full file; the second one to take the lock finds it moved
// already and leaves the fresh file the first one started where it is, so the ".1" file keeps
// the records.
TEST_F(LogRotationTest, TheFileIsMovedOnceWhenTwoProcessesFindItFull) {
    const int first = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int second = open(m_path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    struct stat full;
    ASSERT_EQ(fstat(first, &full), 0);

    ASSERT_TRUE(LockLogFile(first, LogLock::Exclusive, 1000));
    // While one holds the exclusive lock, the other's wait ends without it.
    EXPECT_FALSE(LockLogFile(second, LogLock::Exclusive, 50));
    EXPECT_FALSE(LockLogFile(second, LogLock::Shared, 50));
    EXPECT_EQ(RotateLogFile(first, m_path), LogRotation::Rotated);
    const int fresh = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fresh, 0);
    UnlockLogFile(first);
    ASSERT_TRUE(LockLogFile(second, LogLock::Exclusive, 1000));
    EXPECT_EQ(RotateLogFile(second, m_path), LogRotation::AlreadyRotated);
    UnlockLogFile(second);
    struct stat st;
    ASSERT_EQ(lstat(Rotated().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, full.st_ino) << "the full file was dropped";
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    struct stat made;
    ASSERT_EQ(fstat(fresh, &made), 0);
    EXPECT_EQ(st.st_ino, made.st_ino);
    for (int fd : {first, second, fresh}) close(fd);
}

// The log keeps the shared lock on its file between records. Another process that wants to
// move the file aside gets the exclusive lock once this one's watch has seen its nudge, and
// this one's next record then goes into the new file, never into the one moved aside.
TEST_F(LogRotationTest, TheHolderGivesItsLockUpForAMoveAndFollowsIt) {
    StderrCapture err;
    MessageLogger::Instance().Log("rec %d %s", 0, kPadding.c_str());
    const int other = open(m_path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the log keeps no shared lock";
    ASSERT_TRUE(LockLogFile(other, LogLock::Exclusive, 10000)) << "the log kept its lock";
    ASSERT_EQ(RotateLogFile(other, m_path), LogRotation::Rotated);
    UnlockLogFile(other);
    close(other);
    MessageLogger::Instance().Log("rec %d %s", 1, kPadding.c_str());
    EXPECT_EQ(Numbers(Rotated(), "rec"), std::vector<int>{0});
    EXPECT_EQ(Numbers(m_path, "rec"), std::vector<int>{1});
}

// Processes of the user log at once past the bound again and again: two files at most, the
// ".1" one full, and what each wrote last is still there.
TEST_F(LogRotationTest, ProcessesPassingTheBoundTogetherKeepTwoFiles) {
    StderrCapture err;
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    std::vector<std::unique_ptr<SyncPipe>> done, go;
    for (int p = 0; p < kProcesses; ++p) {
        done.push_back(std::make_unique<SyncPipe>());
        go.push_back(std::make_unique<SyncPipe>());
        SyncPipe* d = done.back().get();
        SyncPipe* g = go.back().get();
        children.push_back(ForkChild([p, d, g] {
            MessageLogger& log = MessageLogger::Instance();
            log.SetLevel(MessageLogger::Info);
            for (int i = 0; i < 300; ++i) log.Log("rec %d %s", p * 1000 + i, kPadding.c_str());
            d->Signal();
            if (g->WaitFor() == 0) return 1;
            log.Log("last %d %s", p, kPadding.c_str());
            return 0;
        }));
    }
    for (auto& d : done) ASSERT_EQ(d->WaitFor(), 'x');
    for (auto& g : go) g->Signal();
    for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);

    EXPECT_EQ(Files(), (std::set<std::string>{"Corvinlet7700BHM.log", "Corvinlet7700BHM.log.1"}));
    EXPECT_GE(SizeOf(Rotated()), static_cast<off_t>(kBound)) << "a fresh file was moved aside";
    std::vector<int> last = Numbers(Rotated(), "last");
    const std::vector<int> current = Numbers(m_path, "last");
    last.insert(last.end(), current.begin(), current.end());
    EXPECT_EQ(std::set<int>(last.begin(), last.end()), (std::set<int>{0, 1, 2, 3}));
}

// Eight processes of two threads each log calls of several records at once, with a small
// bound: the file moves aside again and again. Both files stay within the bound plus one
// call's records, and every record is whole, in its writer's order, never twice, and never
// written into a file already moved aside: what is kept of each writer is its newest records
// without a gap. The writers are fresh processes (each with its watch) or children of fork
// (which have none and look at the path with each batch).
TEST_F(LogRotationTest, ManyWritersKeepTheBoundAndEveryRecordInOrder) {
    constexpr uint64_t kLoadBound = 64 * 1024;
    constexpr int kProcesses = 8, kThreads = 2, kCalls = 300, kPerCall = 4;
    const std::string padding(40, 'x');
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "fresh processes" : "children of fork");
        EmptyLog();
        unlink(Rotated().c_str());
        MessageLogger::Instance().SetLogLimit(kLoadBound);
        StderrCapture err;
        SyncPipe go;
        std::vector<std::unique_ptr<hmtest::PipedProcess>> programs;
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            if (fresh) {
                programs.push_back(std::make_unique<hmtest::PipedProcess>(
                    LOG_WRITER, std::vector<std::string>{"log-writer", std::to_string(p * kThreads),
                                                         std::to_string(kThreads), std::to_string(kCalls),
                                                         std::to_string(kPerCall),
                                                         std::to_string(kLoadBound)}));
                continue;
            }
            children.push_back(ForkChild([&, p] {
                if (go.WaitFor(60000) == 0) return 1;
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&, writer = p * kThreads + t] {
                        for (int c = 0; c < kCalls; ++c) {
                            LogHoldScope call;
                            for (int r = 0; r < kPerCall; ++r) {
                                HM_LOG_INFO("w %d %d %s", writer, c * kPerCall + r, padding.c_str());
                            }
                        }
                    });
                }
                for (auto& thread : threads) thread.join();
                return 0;
            }));
        }
        for (auto& program : programs) program->Send("go");
        for (int p = 0; fresh == false && p < kProcesses; ++p) go.Signal();
        for (auto& program : programs) {
            const int status = program->Wait();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (pid_t child : children) ASSERT_EQ(WaitChild(child), 0);

        EXPECT_EQ(Files(), (std::set<std::string>{"Corvinlet7700BHM.log", "Corvinlet7700BHM.log.1"}));
        const std::regex record(R"(\d\d/\d\d \d\d:\d\d:\d\d \[\d+-\d+\] w (\d+) (\d+) x{40})");
        std::vector<std::vector<int>> kept(kProcesses * kThreads);
        size_t longest = 0;
        for (const std::string& path : {Rotated(), m_path}) {
            std::istringstream lines(ReadFileText(path));
            for (std::string line; std::getline(lines, line);) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(line, m, record)) << path << ": " << line;
                kept.at(std::stoul(m[1])).push_back(std::stoi(m[2]));
                longest = std::max(longest, line.size() + 1);
            }
        }
        const off_t oneCall = off_t(kPerCall * longest);
        EXPECT_GE(SizeOf(Rotated()), off_t(kLoadBound));
        EXPECT_LE(SizeOf(Rotated()), off_t(kLoadBound) + oneCall);
        EXPECT_LE(SizeOf(m_path), off_t(kLoadBound) + oneCall);
        size_t writersKept = 0;
        for (size_t w = 0; w < kept.size(); ++w) {
            SCOPED_TRACE("writer " + std::to_string(w));
            if (kept[w].empty()) continue;
            ++writersKept;
            EXPECT_EQ(kept[w].back(), kCalls * kPerCall - 1);
            for (size_t i = 1; i < kept[w].size(); ++i) {
                ASSERT_EQ(kept[w][i], kept[w][i - 1] + 1) << "a gap, a repeat or a record out of order";
            }
        }
        EXPECT_GT(writersKept, 0u);
    }
}

// The descriptor this process writes the log through, found among its open files; -1 if none.
int LogDescriptor(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return std::stoi(entry.path().filename());
        }
    }
    return -1;
}

// A child of fork writes through an open file of its own: one shared with the parent would
// share the parent's lock on the file (its own exclusive lock would then be granted at once).
TEST_F(LogRotationTest, AChildOfForkWritesThroughItsOwnOpenFile) {
    StderrCapture err;
    MessageLogger::Instance().Log("parent");
    const int parentFd = LogDescriptor(m_path);
    ASSERT_GE(parentFd, 0);
    ASSERT_EQ(flock(parentFd, LOCK_SH), 0);
    const pid_t child = ForkChild([this] {
        MessageLogger::Instance().Log("child");
        const int fd = LogDescriptor(m_path);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
    });
    EXPECT_EQ(WaitChild(child), 0) << "the child still holds the parent's open file";
    EXPECT_NE(ReadFileText(m_path).find("] child\n"), std::string::npos);
}

// The lines of a log file that begin with the note of a file started again.
size_t StartNotes(const std::string& text) {
    size_t notes = 0;
    for (size_t at = text.find("is not moved"); at != std::string::npos;
         at = text.find("is not moved", at + 1)) {
        ++notes;
    }
    return notes;
}

// A ".1" name that cannot be replaced: the full file starts again, with the reason at its
// top, so the log keeps its bound; the newest records are there without a gap.
TEST_F(LogRotationTest, AFileThatCannotBeMovedStartsAgainWithinItsBound) {
    StderrCapture err;
    ASSERT_EQ(mkdir(Rotated().c_str(), 0700), 0);
    const std::string inside = Rotated() + "/keep";
    ASSERT_EQ(close(open(inside.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    MessageLogger::Instance().SetLevel(MessageLogger::Info);
    for (int i = 0; i < 200; ++i) MessageLogger::Instance().Log("rec %d %s", i, kPadding.c_str());
    const std::string text = ReadFileText(m_path);
    EXPECT_LT(SizeOf(m_path), static_cast<off_t>(kBound + 200));
    EXPECT_EQ(StartNotes(text), 1u) << text.substr(0, 2000);
    EXPECT_NE(text.find("WRN: the log is not moved to \"" + Rotated() + "\": Is a directory"),
              std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(text.find('\n'), text.find("; it starts again\n") + 17) << "the note comes first";
    const std::vector<int> kept = Numbers(m_path, "rec");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 199);
    for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
    EXPECT_EQ(access(inside.c_str(), F_OK), 0);
    unlink(inside.c_str());
    rmdir(Rotated().c_str());
}

// Another user's ".1" in the sticky /tmp cannot be replaced (EPERM): the log of this user
// still keeps its bound. The user is played by a child that becomes another uid.
TEST_F(LogRotationTest, AnotherUsersRotatedNameDoesNotUnboundTheLog) {
    constexpr uid_t kUser = 4321, kOther = 4322;
    const int planted = open(Rotated().c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(planted, 0);
    const bool owned = fchown(planted, kOther, kOther) == 0;
    close(planted);
    struct stat tmp;
    if (!owned || stat("/tmp", &tmp) != 0 || (tmp.st_mode & S_ISVTX) == 0) {
        GTEST_SKIP() << "no other uid can own a file here (a user namespace maps this user alone)";
    }
    const pid_t child = ForkChild([] {
        if (setgid(kUser) != 0 || setuid(kUser) != 0) return 2;
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDERR_FILENO);
        MessageLogger::Instance().SetLevel(MessageLogger::Info);
        for (int i = 0; i < 300; ++i) MessageLogger::Instance().Log("rec %d %s", i, kPadding.c_str());
        return 0;
    });
    const int status = WaitChild(child);
    if (status == 2) GTEST_SKIP() << "becoming another user needs a real root";
    ASSERT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_LT(st.st_size, static_cast<off_t>(kBound + 200)) << "the log grew past its bound";
    const std::string text = ReadFileText(m_path);
    EXPECT_NE(text.find("is not moved to \"" + Rotated() + "\": Operation not permitted"),
              std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(Numbers(m_path, "rec").back(), 299);
    ASSERT_EQ(lstat(Rotated().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_size, 0) << "the other user's file was written";
}

}  // namespace
