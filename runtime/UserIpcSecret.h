// The user's random value that keys the user's System V objects (MakeIpcKey): without it,
// another user can compute every key and take one first. It lives in an owner-only file of the
// user's folder (UserFolder), where every process of the user finds the same value; the first
// process that needs it makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/SipHash.h"

namespace UserIpcSecret {

constexpr size_t kSize = kSipHashKeySize;
// The file's name in the user's folder.
constexpr const char* kFileName = "ipc-key";

// Copies the effective user's value into `out`; false when the user has none to use (no user
// folder, or a file that is not the user's own owner-only regular file of the right size). The
// reason goes to the log once per process; the answer stays the same for the process's life.
bool Get(uint8_t out[kSize]);

// Makes the value's file in the user's folder `folder` unless it is there already, as when
// another process made it first (whose value then stays): true when the file is there now.
bool MakeFile(const std::string& folder, std::string* why);

}  // namespace UserIpcSecret
