/*
 * Formats into a 512-byte buffer, so longer messages are cut, then prints one prefixed line with
 * the process id.
 */
#include "tool/ToolLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace hm {

void ToolLog(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "HollowmereTool[%d]: %s\n", static_cast<int>(getpid()), text);
}

}  // namespace hm
