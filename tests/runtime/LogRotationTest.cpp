// The log file is bounded: past its size it becomes its name + ".1" (replacing the older one)
// and the records go on into a new file, also when several processes find it full at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LogFileTest.h"
#include "TestHelpers.h"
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

// Two processes hold the same full file; the second one to look finds it moved already and
// leaves the fresh file the first one started where it is, so the ".1" file keeps the records.
TEST_F(LogRotationTest, TheFileIsMovedOnceWhenTwoProcessesFindItFull) {
    const int first = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int second = open(m_path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    struct stat full;
    ASSERT_EQ(fstat(first, &full), 0);

    EXPECT_EQ(RotateLogFile(first, m_path), LogRotation::Rotated);
    const int fresh = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(RotateLogFile(second, m_path), LogRotation::AlreadyRotated);
    struct stat st;
    ASSERT_EQ(lstat(Rotated().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, full.st_ino) << "the full file was dropped";
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);

    // While one process moves the fresh file, another does not touch it.
    const int other = open(m_path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(flock(fresh, LOCK_EX), 0);
    EXPECT_EQ(RotateLogFile(other, m_path), LogRotation::Busy);
    struct stat still;
    ASSERT_EQ(lstat(m_path.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, st.st_ino);
    for (int fd : {first, second, fresh, other}) close(fd);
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
// share the lock that keeps two processes from moving the same full file aside.
TEST_F(LogRotationTest, AChildOfForkWritesThroughItsOwnOpenFile) {
    StderrCapture err;
    MessageLogger::Instance().Log("parent");
    const int parentFd = LogDescriptor(m_path);
    ASSERT_GE(parentFd, 0);
    ASSERT_EQ(flock(parentFd, LOCK_EX), 0);
    const pid_t child = ForkChild([this] {
        MessageLogger::Instance().Log("child");
        const int fd = LogDescriptor(m_path);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
    });
    EXPECT_EQ(WaitChild(child), 0) << "the child still holds the parent's open file";
    flock(parentFd, LOCK_UN);
}

// A ".1" name that cannot be replaced leaves the log growing in place, with the reason once.
TEST_F(LogRotationTest, AFileThatCannotBeMovedSaysWhyOnce) {
    StderrCapture err;
    ASSERT_EQ(mkdir(Rotated().c_str(), 0700), 0);
    const std::string inside = Rotated() + "/keep";
    ASSERT_EQ(close(open(inside.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    MessageLogger::Instance().SetLevel(MessageLogger::Info);
    for (int i = 0; i < 200; ++i) MessageLogger::Instance().Log("rec %d %s", i, kPadding.c_str());
    const std::string text = ReadFileText(m_path);
    EXPECT_EQ(Numbers(m_path, "rec").size(), 200u);
    size_t notes = 0;
    for (size_t at = text.find("is not moved"); at != std::string::npos;
         at = text.find("is not moved", at + 1)) {
        ++notes;
    }
    EXPECT_EQ(notes, 1u) << text.substr(0, 2000);
    unlink(inside.c_str());
    rmdir(Rotated().c_str());
}

}  // namespace
