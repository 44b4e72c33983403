#include "runtime/ProcessId.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> g_processId{0};

void ForgetInChild() { g_processId.store(0, std::memory_order_relaxed); }

// Registered when the library is loaded, before any thread can ask for the id. A registration
// made lazily, inside a function's static, could be under way in one thread while another
// forks: the child would then wait forever on that static's guard. Until it has run (another
// library's constructor asking early), the kernel is asked every time.
const bool g_refreshedInChild = pthread_atfork(nullptr, nullptr, &ForgetInChild) == 0;

}  // namespace

pid_t CurrentProcessId() {
    pid_t pid = g_processId.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    pid = getpid();
    if (g_refreshedInChild) g_processId.store(pid, std::memory_order_relaxed);
    return pid;
}
