/*
 * Formats each message into a 1024-byte buffer, so longer text is cut off. Under one process-wide
 * mutex it then hands the text to the installed sink, or writes it to standard error with the
 * program tag and pid. Both delivery and SetAgentLogSink take that mutex, so a sink is never
 * swapped in the middle of a call, and lines from different threads do not interleave.
 */
#include "monitord/AgentLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace hm {

namespace {

// Function-local statics are built on first use, so logging from another file's static
// initialisation still finds a ready mutex and sink.
std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& Sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

}  // namespace

void AgentLog(const char* format, ...) {
    // errno is restored on the way out, so a caller can log between a failing call and reading
    // that call's errno.
    const int savedErrno = errno;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        Sink()(text);
    } else {
        std::fprintf(stderr, "jw_BHM_monitord[%d]: %s\n", static_cast<int>(getpid()), text);
        std::fflush(stderr);
    }
    errno = savedErrno;
}

void SetAgentLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
}

}  // namespace hm
