#include "runtime/IpcRemoval.h"

#include <cerrno>

#include <atomic>

namespace {
std::atomic<uint64_t> g_removals{0};
std::atomic<uint64_t> g_foreign{0};
// The count + 1 at the mark; 0 for none.
thread_local uint64_t t_seen = 0;
}  // namespace

void NoteIpcRemoved() { g_removals.fetch_add(1, std::memory_order_release); }

uint64_t IpcRemovalCount() { return g_removals.load(std::memory_order_acquire); }

void MarkIpcRemovalsSeen() { t_seen = IpcRemovalCount() + 1; }

void ClearIpcRemovalsSeen() { t_seen = 0; }

bool IpcRemovedSinceMark() { return t_seen != 0 && IpcRemovalCount() + 1 != t_seen; }

bool IsIpcRemovedError(int error) { return error == EIDRM || error == EINVAL; }

void NoteIpcForeign() {
    // The foreign count first: a reader that sees the removal sees the cause with it.
    g_foreign.fetch_add(1, std::memory_order_release);
    NoteIpcRemoved();
}

uint64_t IpcForeignCount() { return g_foreign.load(std::memory_order_acquire); }
