#include "runtime/IpcRemoval.h"

#include <cerrno>

#include <atomic>

namespace {
std::atomic<uint64_t> g_removals{0};
}  // namespace

void NoteIpcRemoved() { g_removals.fetch_add(1, std::memory_order_release); }

uint64_t IpcRemovalCount() { return g_removals.load(std::memory_order_acquire); }

bool IsIpcRemovedError(int error) { return error == EIDRM || error == EINVAL; }
