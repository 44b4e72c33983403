/*
 * Tests MessageLoggerFuncInOut, a scope tracer. It writes an entry line ("->") when built and an
 * exit line ("<-") when destroyed to the module's log file, and it tracks nesting in the global
 * g_funcDepth. The depth shown in the log stops at 4. A tracer built as uncounted takes a depth of
 * one more than the current one but leaves the counter alone.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "TestHelpers.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"

namespace {

// Builds one expected log line: the "[pid-thread] " tag twice, "FUNC ", four spaces for each level
// above 1, the arrow, the name with "()", and a blank line. For example, depth 3 gives 8 spaces.
std::string Line(const char* arrow, int depth, const char* name) {
    std::string ids = "[" + std::to_string(getpid()) + "-" +
                      std::to_string(static_cast<long>(pthread_self())) + "] ";
    return ids + ids + "FUNC " + std::string((depth > 1 ? depth - 1 : 0) * 4, ' ') + arrow + " " +
           name + "()\n\n";
}

class FuncTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes the log so each test reads only its own lines; a depth left above 0 by an
        // earlier test would shift every expected indent.
        unlink(GetModuleConfig().logFile);
        ASSERT_EQ(g_funcDepth, 0);
    }
    std::string Log() const { return ReadFileText(GetModuleConfig().logFile); }
    StderrCapture m_err;
};

TEST_F(FuncTraceTest, NestingIndentsAndCapsAtFour) {
    {
        MessageLoggerFuncInOut a("Outer");
        EXPECT_EQ(a.GetDepth(), 1);
        {
            MessageLoggerFuncInOut b("Inner");
            MessageLoggerFuncInOut c("C3");
            MessageLoggerFuncInOut d("D4");
            // The fifth nested tracer still reports depth 4 while the global counter reaches 5, so
            // E5 is logged with the same indent as D4.
            MessageLoggerFuncInOut e("E5");
            EXPECT_EQ(d.GetDepth(), 4);
            EXPECT_EQ(e.GetDepth(), 4);
            EXPECT_EQ(g_funcDepth, 5);
        }
        EXPECT_EQ(g_funcDepth, 1);
    }
    EXPECT_EQ(g_funcDepth, 0);
    std::string log = Log();
    for (auto [arrow, depth, name] : {std::tuple<const char*, int, const char*>{"->", 1, "Outer"},
                                      {"->", 2, "Inner"},
                                      {"->", 4, "E5"},
                                      {"<-", 4, "E5"},
                                      {"<-", 2, "Inner"},
                                      {"<-", 1, "Outer"}}) {
        EXPECT_NE(log.find(Line(arrow, depth, name)), std::string::npos) << name << arrow;
    }
}

TEST_F(FuncTraceTest, UncountedAndUnnamedTracers) {
    MessageLoggerFuncInOut a("A");
    MessageLoggerFuncInOut b("B");
    {
        // The uncounted tracer reports depth 3, one above the two live counted tracers, but
        // g_funcDepth stays 2.
        MessageLoggerFuncInOut u("U", true);
        EXPECT_EQ(u.GetDepth(), 3);
        EXPECT_EQ(g_funcDepth, 2);
        // A null name is logged as "Function_Name_Not_Define" at depth 3, because the uncounted
        // tracer above it did not raise the counter.
        MessageLoggerFuncInOut n(nullptr);
        MessageLoggerFuncInOut m("");
        EXPECT_STREQ(n.GetName(), "Function_Name_Not_Define");
    }
    EXPECT_EQ(g_funcDepth, 2);
    EXPECT_NE(Log().find(Line("->", 3, "Function_Name_Not_Define")), std::string::npos);
}

TEST_F(FuncTraceTest, KeepsErrnoAndLabelsAreNotFormats) {
    // The exit log must not touch errno: the EPIPE set inside the scope survives the destructor.
    errno = ENOTTY;
    {
        MessageLoggerFuncInOut t("Weird%s%n");
        errno = EPIPE;
    }
    EXPECT_EQ(errno, EPIPE);
    // '%' in a name is logged as plain text, not used as a printf format.
    EXPECT_NE(Log().find(Line("<-", 1, "Weird%s%n")), std::string::npos);
    std::string longName(200, 'x');
    MessageLoggerFuncInOut l(longName.c_str());
    // Names are cut to 127 characters.
    EXPECT_EQ(std::string(l.GetName()), std::string(127, 'x'));
}

}  // namespace
