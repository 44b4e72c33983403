// The user's random value that keys the user's System V objects (MakeIpcKey): without it,
// another user can compute every key and take one first. It lives in a file of the user's
// folder (UserFolder), where every process of the user finds the same value; the first process
// that needs it makes it.
//
// Every process of the user must stay on one value for as long as any of them runs, or they
// would part onto two sets of locks and mirrors over one token. So each process holds a lock
// file beside the folder (not in it, so that it outlasts a folder removed or moved) shared for
// the rest of its life, and a new value is made only under that lock held exclusively, that
// is, when no other process of the user runs: the first value, and a new one when another
// user holds an object at a key of the current one (IpcKeyRecord), when the record of those
// keys cannot be used, or when the file is readable by others; while they run, only to move
// all of them away from another user's object at a key they need (Follow). The lock file holds a
// fingerprint of the value in use: a process that finds the value gone or another one in the
// file while others run does not start (the reason in the log) rather than take another value.
// Once the user has a folder, a value that cannot be used is never replaced silently by the
// keys of the names alone: the process gets no keys, and the reason goes to the log; a home
// folder that cannot be used safely is like none, with the keys of the names alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/SipHash.h"

namespace UserIpcSecret {

constexpr size_t kSize = kSipHashKeySize;
// The value's file in the user's folder.
constexpr const char* kFileName = "ipc-key";
// The lock file beside the folder: the folder's path followed by this. Shared by every process
// that uses the value, exclusive to make a new one; it holds the value's fingerprint.
constexpr const char* kLockSuffix = ".lock";
// In the user's runtime folder (UserFolder::RuntimeFolder), while any process of the user
// runs: the value they use (empty for the keys of the names alone), the lock beside it (its
// name followed by kLockSuffix) that each of them holds shared, and the lock under which a
// newcomer decides (followed by kRuntimeDecideSuffix).
constexpr const char* kRuntimeFileName = "hollowmere-ipc-key";
constexpr const char* kRuntimeDecideSuffix = ".decide";

// How the process keys its System V objects.
enum class Use {
    kKeyed,      // by the user's value: keys no other user can compute
    kNamesOnly,  // by the names alone: the user has no place for a folder (no usable home)
    kRefused,    // not at all: the user's folder or value cannot be used (reason in the log)
};

// The effective user's way, with the value copied into `out` (when not null) for kKeyed.
// Decided once per process, on the first call; the reason for kNamesOnly or kRefused, and
// what the decision changed, go to the log then.
Use Get(uint8_t* out);

// For a process that runs, where its shared objects were removed or could not be joined: the
// value the user's processes use now. A value they moved to meanwhile is taken from where it
// was recorded (the runtime folder, or the home folder's file that the home lock's fingerprint
// names). With moveFromOthers, another user's object at a key of the value in use (the record
// of the keys names it) moves them all to a new value: written in those places, the record
// started afresh, and the user's own objects at the old keys removed, so that every process
// still on the old value finds its objects removed and follows; the log names the object and
// its owner. True when this process's keys changed: every object it finds from now on is one
// of the new value's.
bool Follow(bool moveFromOthers);

// False where the places the user's processes learn their value from (those Follow reads) name
// another value than the one tagged `tag` (IpcKeyRecord::Tag): they moved away from it.
bool InUse(uint64_t tag);

// Makes the value's file in the user's folder `folder` unless it is there already, as when
// another process made it first (whose value then stays): true when the file is there now.
bool MakeFile(const std::string& folder, std::string* why);
// The same with the value `value` (kSize bytes) rather than a new one.
bool MakeFileWith(const std::string& folder, const uint8_t* value, std::string* why);

}  // namespace UserIpcSecret
