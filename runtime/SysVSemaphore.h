// Named inter-process counting semaphores on one-element System V semaphore sets. Every post
// and wait carries SEM_UNDO, so the system reverses what a process that ends had done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The new id; -1 for an empty name, an existing semaphore or a failed call; 3 when the name
// gives no key.
int64_t SemCreate(const std::string& name);
// The id of an existing semaphore; -1 for an empty name, a failed call or a set that another
// user owns or made or that others may reach; 3 without a key.
int64_t SemOpen(const std::string& name);
// 0, or 5 when the operation fails.
int SemPost(int64_t id);
int SemWait(int64_t id);
// Waits on each id in order; 5 at the first failure (earlier decrements stay).
int SemWaitAll(const int64_t* ids, size_t count);
// 0 (also for -1, which does nothing), or 5.
int SemRemove(int64_t id);
// No effect: the semaphore stays in the system.
int SemClose(int64_t id);
