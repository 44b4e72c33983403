/*
 * Keeps one process-wide count of the live counted tracers under a mutex, and writes each tracer's
 * entry and exit lines through the module logger. The constructor raises the count (or only reads
 * it when uncounted), caps the depth at 4 and logs "->". The destructor lowers the count again and
 * logs "<-". Both keep errno as the caller left it.
 */
#include "runtime/MessageLoggerFuncInOut.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/NoDestructor.h"
#include "runtime/ThreadMutex.h"

long g_funcDepth = 0;

namespace {

constexpr long kMaxDepth = 4;

ThreadMutex& FuncDepthMutex() {
    static NoDestructor<ThreadMutex> mutex;
    return mutex.Get();
}

// Built at load time, so no thread is ever inside its first construction during a fork.
const bool g_depthMutexReady = (FuncDepthMutex(), true);

}  // namespace

long IncrementFuncDepth(long* counter) {
    ThreadMutexHolder holder(&FuncDepthMutex());
    return ++*counter;
}

long DecrementFuncDepth(long* counter) {
    ThreadMutexHolder holder(&FuncDepthMutex());
    return --*counter;
}

long GetFuncDepth() {
    ThreadMutexHolder holder(&FuncDepthMutex());
    return g_funcDepth;
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* name, bool uncounted)
    : m_uncounted(uncounted) {
    int savedErrno = errno;
    // An uncounted tracer reads the count plus one and leaves it unchanged, so its destructor has
    // nothing to undo: with two counted tracers alive it gets depth 3.
    m_depth = m_uncounted ? GetFuncDepth() + 1 : IncrementFuncDepth(&g_funcDepth);
    // The cap keeps the indent within kBlanks: depth 4 gives (4-1)*4 = 12 blanks, all twelve it
    // holds.
    if (m_depth > kMaxDepth) m_depth = kMaxDepth;
    snprintf(m_name, sizeof(m_name), "%s",
             name != nullptr && name[0] != '\0' ? name : "Function_Name_Not_Define");
    LogLine("->");
    errno = savedErrno;
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut() {
    int savedErrno = errno;
    if (!m_uncounted) DecrementFuncDepth(&g_funcDepth);
    LogLine("<-");
    errno = savedErrno;
}

// "[%d-%ld] FUNC %s%s %s()\n" (thread prefix, indent, arrow, label), put together by copying:
// every traced call makes two of these.
void MessageLoggerFuncInOut::LogLine(const char* arrow) const {
    char line[270];
    size_t used = 0;
    auto add = [&line, &used](const char* text, size_t length) {
        // Keeps one byte for the terminator, so an overlong part is cut short rather than
        // overflowing.
        length = std::min(length, sizeof(line) - 1 - used);
        memcpy(line + used, text, length);
        used += length;
    };
    size_t prefixLength = 0;
    const char* prefix = LogThreadPrefix(&prefixLength);
    add(prefix, prefixLength);
    add("FUNC ", 5);
    static const char kBlanks[] = "            ";
    const long blanks = m_depth > 1 ? (m_depth - 1) * 4 : 0;
    add(kBlanks, static_cast<size_t>(blanks));
    add(arrow, strlen(arrow));
    add(" ", 1);
    add(m_name, strlen(m_name));
    add("()\n", 3);
    line[used] = '\0';
    MessageLogger& logger = MessageLogger::Instance();
    logger.SetLevel(MessageLogger::Info);
    // The line goes in as an argument, so a '%' in the name is never read as a format.
    logger.Log("%s", line);
}
