// The keys that the user's processes derived under the user's current value (UserIpcSecret),
// kept beside it in the user's folder. The system lists every System V object with its key to
// every user, so another user who noted a key may take it once its object is gone (after the
// user's last process ended, or after a restart); the next first process of the user finds
// such an object here and moves the user to a new value before any object is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace IpcKeyRecord {

// The record's name in the user's folder: the keys one after another, 4 bytes each in host
// byte order.
constexpr const char* kFileName = "ipc-keys";
// Keys beyond this many are neither read nor added (the module's names give a few dozen).
constexpr size_t kMaxKeys = 4096;

// Reads the record of `folder` and takes it as this process's known keys, to which Note adds;
// true when another user holds an object at one of them (or others may reach one), which
// *what then names.
bool FindForeign(const std::string& folder, std::string* what);
// Adds a key derived under the value to the record, once per process.
void Note(int32_t key);
// Empties the record for a new value (the caller holds the value's lock exclusively).
void Clear(const std::string& folder);

}  // namespace IpcKeyRecord
