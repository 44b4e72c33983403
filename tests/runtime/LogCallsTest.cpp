// What the log asks of the system for its records, counted by replacing the C library's entries
// in this program (a program of its own for that): a call's records cost their echo and their
// append, and nothing more but a rare look at the file's size, as long as the file stays where
// it is. A moved file is looked at once and followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "LogFileTest.h"
#include "TestHelpers.h"
#include "runtime/LogHoldScope.h"
#include "runtime/MessageLogger.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_echoes{0}, g_appends{0}, g_others{0};

void CountOther() {
    if (g_counting) ++g_others;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
    if (g_counting) ++(fd == STDERR_FILENO ? g_echoes : g_appends);
    return syscall(SYS_write, fd, data, length);
}
extern "C" int lstat(const char* path, struct stat* st) {
    CountOther();
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}
extern "C" int stat(const char* path, struct stat* st) {
    CountOther();
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, 0));
}
extern "C" int fstat(int fd, struct stat* st) {
    CountOther();
    return static_cast<int>(syscall(SYS_fstat, fd, st));
}
extern "C" int flock(int fd, int operation) {
    CountOther();
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}
extern "C" int open(const char* path, int flags, ...) {
    CountOther();
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
extern "C" int close(int fd) {
    CountOther();
    return static_cast<int>(syscall(SYS_close, fd));
}

namespace {

class LogCallsTest : public LogFileTest {
protected:
    // The system calls of `calls` calls of `records` records each.
    void Count(int calls, int records) {
        g_echoes = g_appends = g_others = 0;
        g_counting = true;
        for (int c = 0; c < calls; ++c) {
            LogHoldScope call;
            for (int r = 0; r < records; ++r)
                HM_LOG_INFO("call %d record %d of a cheap call", c, r);
        }
        g_counting = false;
    }
};

// Steady state: one echo and one append per call, whether it holds its records or writes a
// lone one, and the file's size looked at now and then only.
TEST_F(LogCallsTest, ACallCostsItsEchoAndItsAppend) {
    StderrCapture err;
    HM_LOG_INFO("the file is made");
    for (const int records : {1, 5}) {
        SCOPED_TRACE(std::to_string(records) + " records a call");
        Count(1000, records);
        EXPECT_EQ(g_echoes, 1000);
        EXPECT_EQ(g_appends, 1000);
        EXPECT_LE(g_others * 20, 1000) << "more than an occasional look at the file";
    }
}

// A file moved away is looked at and followed once; then the calls are cheap again.
TEST_F(LogCallsTest, AMovedFileIsFollowedOnceThenCallsAreCheapAgain) {
    StderrCapture err;
    HM_LOG_INFO("before");
    ASSERT_EQ(rename(m_path.c_str(), (m_path + ".moved").c_str()), 0);
    MessageLogger::FollowLogFile();
    Count(100, 1);
    EXPECT_GT(g_others, 0) << "the move was not followed";
    EXPECT_NE(ReadFileText(m_path).find("call 99 record 0"), std::string::npos);
    Count(1000, 1);
    EXPECT_EQ(g_appends, 1000);
    EXPECT_LE(g_others * 20, 1000);
    unlink((m_path + ".moved").c_str());
}

}  // namespace
