#include "runtime/ProcessId.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> g_processId{0};

void ForgetInChild() { g_processId.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t CurrentProcessId() {
    pid_t pid = g_processId.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // Registered before any id is kept, so that no child goes on with its parent's; without the
    // handler the kernel is asked every time.
    static const bool refreshedInChild = pthread_atfork(nullptr, nullptr, &ForgetInChild) == 0;
    pid = getpid();
    if (refreshedInChild) g_processId.store(pid, std::memory_order_relaxed);
    return pid;
}
