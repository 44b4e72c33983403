/*
 * Formats one message into a fixed buffer and writes it with a prefix; text beyond 1023 characters
 * is cut off by vsnprintf.
 */
#include "rodezoz/DialogLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace rodezoz {

void DialogLog(const char* format, ...) {
    // fprintf may change errno, so its value is restored for the caller.
    const int savedErrno = errno;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "JW_RODezoz: %s\n", line);
    errno = savedErrno;
}

}  // namespace rodezoz
