// The fixture of the logger's tests: the module's log file, emptied before each test, and the
// logger pointed back at the configured file afterwards.
//
// The logger keeps its file open and learns of a removed file from a watch; a test that
// empties the log and logs right after takes the watch's report in at once (EmptyLog).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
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
