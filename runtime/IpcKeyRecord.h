// The keys that the user's processes derived under the user's current value (UserIpcSecret),
// kept beside it in the user's folder. The system lists every System V object with its key to
// every user, so another user who noted a key may take it once its object is gone (after the
// user's last process ended, or after a restart); the next first process of the user finds
// such an object here and moves the user to a new value before any object is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/IpcKind.h"

namespace IpcKeyRecord {

// The record's name in the user's folder: words of 4 bytes in host byte order, each entry
// written in one append. An entry is a key preceded by its kind: one 0 word for a semaphore
// set's key, two for a segment's (0 is IPC_PRIVATE, never a key, and a build that read every
// word as a key finds nothing there); a key alone is one of a build before this one, of either
// kind.
constexpr const char* kFileName = "ipc-keys";
// A record of more words than this is not the module's (its names give a few dozen keys); one
// of exactly this many is full, and is replaced like one that cannot be used.
constexpr size_t kMaxKeys = 4096;

enum class Found {
    kNothing,   // the keys are known and no other user holds an object at one of them
    kForeign,   // another user holds an object of the key's kind at one of them (or others may
                // reach one); an object of the other kind there is none of the user's business
    kUnusable,  // the record is not the user's own file of whole keys: the keys are unknown
};

// The tag of a value (UserIpcSecret::kSize bytes), which the record compares in place of the
// value itself.
uint64_t Tag(const uint8_t* value);
// Reads the record of `folder` and takes it as this process's known keys, to which Note adds;
// *what names the foreign object, or why the record cannot be used. An unusable record takes
// no more keys until Clear replaces it. `tag` is that of the value the record is read for, 0
// for the one this process decides on at its start.
Found Look(const std::string& folder, std::string* what, uint64_t tag = 0);
// Adds a key of an object of `kind` derived under the value tagged `tag` to the record, once per
// process and kind (a key recorded by a build before this one is recorded again with its kind,
// which takes the place of "either" from then on). The record
// holds the keys of one value: a key of a value that this process has read or started the
// record for another one since, or that `inUse` (asked once the record is open) finds the
// user's processes no longer use, stays out of it. A record removed since this process read or
// wrote it is not made again here.
void Note(int32_t key, IpcKind kind, uint64_t tag = 0,
          const std::function<bool()>& inUse = nullptr);
// The keys Look read and Note added since, each once.
std::vector<int32_t> Keys();
// Removes the user's own objects at the keys Look read that no process has attached (the caller
// holds the value's lock exclusively, so no process of the user uses them): how many went.
int RemoveOwnObjects();
// The attachments the kernel counts on the user's own segments at the keys Look read: live
// processes on the value those keys came from, whatever became of that value's file.
long AttachedAtKnownKeys();
// Empties the record for a new value (the caller holds the value's lock exclusively): false,
// with the reason and what to remove in *why, when the old record cannot be removed.
// `tag` is that of the value the record starts afresh for.
bool Clear(const std::string& folder, std::string* why, uint64_t tag = 0);
// True when the keys in use are recorded (a usable or replaced record that has room); the
// record's path.
bool Recording();
// True when the record was usable but filled up: the next first process replaces it.
bool Full();
std::string Path();

}  // namespace IpcKeyRecord
