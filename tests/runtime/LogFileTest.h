// The fixture of the logger's tests: the module's log file, emptied before each test, and the
// logger pointed back at the configured file afterwards.
//
// The logger keeps its file open and learns of a removed file from a watch; a test that
// empties the log and logs right after takes the watch's report in at once (EmptyLog).
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger watches its file with an inotify instance, tried once per process. The
        // user's instances are few (fs.inotify.max_user_instances) and shared with every test
        // running beside this one (sixty module processes watch a bus each): the logger's try
        // waits until one is free, a minute at most.
        for (int i = 0; i < 600; ++i) {
            const int fd = inotify_init1(IN_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(100 * 1000);
        }
        m_path = GetModuleConfig().logFile;
        MessageLogger::Instance().SetLogFile(m_path);
        EmptyLog();
    }
    void TearDown() override { MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile); }

    // Removes the log file: the next record starts a new one.
    void EmptyLog() const {
        unlink(m_path.c_str());
        MessageLogger::FollowLogFile();
    }

    std::string m_path;
};
