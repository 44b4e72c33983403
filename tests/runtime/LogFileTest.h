// The fixture of the logger's tests: the module's log file, emptied before each test, and the
// logger pointed back at the configured file afterwards.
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
        unlink(m_path.c_str());
    }
    void TearDown() override { MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile); }

    std::string m_path;
};
