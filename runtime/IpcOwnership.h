// The check before an existing System V semaphore set or shared-memory segment is used: its
// owner and its creator must be this process's effective user and its mode owner-only.
// Another user who computes the names could otherwise hand us a set that hangs every token
// command, or a segment that we would trust.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "runtime/IpcKind.h"

// True when the set may be used; false (and a line in the log naming the object, its key and
// its owner) otherwise. Another user's object found so, and a refusal below, count as a
// removal (NoteIpcForeign): the next call moves the user's processes away from it.
bool SemSetIsOurs(int semId, const std::string& name = std::string());
bool ShmSegmentIsOurs(int shmId, const std::string& name = std::string());
// Logs that the object of that name exists under this user's key but the system refuses it
// to this user (another user made it without giving access), with its owner where the system
// tells it.
void ReportRefusedIpcKey(bool semaphore, const std::string& name);
// True when an object of one of the `kinds` at `key` (a semaphore set, a segment) may not be
// used by this user (as the checks above decide, without a line in the log); *what then names
// the object and its owner. An object of another kind there is not looked at.
bool ForeignObjectAtKey(int32_t key, IpcKinds kinds, std::string* what);
// Removes the semaphore set and the shared-memory segment at `key` where each is an owner-only
// object of this user and, for the segment, no process has it attached (inUseToo: whether or
// not one has): how many went. Only for keys that no process of the user uses any more, or
// that every process of the user is to leave (a removed segment lives on for those attached).
int RemoveOwnObjectsAtKey(int32_t key, bool inUseToo);
// The attachments the kernel counts on the owner-only segment of this user at `key` (live
// processes only: the system detaches a process that ends), 0 where there is none.
long AttachCountAtKey(int32_t key);
// "uid 1001 (alice)", or "uid 1001" when the user has no name.
std::string DescribeUser(unsigned uid);
// "a FIFO of uid 1001 (alice), mode 644": what a refused file-system object is.
std::string DescribeFileObject(const struct stat& st);
