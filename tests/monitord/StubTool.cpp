// Stands in for the token tool in the agent's tests: appends one line with its process id to
// the file that STUB_TOOL_LOG names, then exits.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main() {
    const char* path = getenv("STUB_TOOL_LOG");
    if (path == nullptr) return 1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "launched %d\n", static_cast<int>(getpid()));
    const bool ok = write(fd, line, static_cast<size_t>(n)) == n;
    close(fd);
    return ok ? 0 : 1;
}
