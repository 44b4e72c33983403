// The user's own folder: "<home>/<the record's userFolder>", home being the account's folder in
// the password database for the effective user (never the environment, which another program
// may have set for us). It holds what every process of the user must find in one place and no
// other user may touch: the value that keys the user's System V objects, and the FIFOs and the
// tool's lock file when the user has no runtime folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace UserFolder {

// Why Find found no folder.
enum class Lack {
    kNone,
    // No place for one at all: no home in the password database, a home folder that does not
    // exist or that cannot be used safely (not this user's own, open to other writers, not to
    // be opened), or a folder setting that is not a plain relative path.
    kNoPlace,
    // A folder in a usable home that is there but refused (not this user's own, or open to
    // others; a link, a file), or that cannot be reached or made.
    kRefused,
};

// The folder's path, made owner-only (0700) when missing; empty when the user has none to
// use, with the reason in *why and its kind in *lack. A home folder must be the user's own
// and closed to other writers: another user who can write there could swap the folder under
// the user's processes, so nothing is made in any other. A path that is not an owner-only
// folder of this user (a link, a file, another user's or a shared folder) is refused and
// never changed.
std::string Find(std::string* why = nullptr, Lack* lack = nullptr);

// The folder's path whether or not it exists; empty without a home folder. No check.
std::string Path();

// True when `path` is a folder (not a link) of the effective user that no one else may enter.
bool IsOwnPrivateFolder(const std::string& path);

// Where the user's runtime folder would be: "/run/user/<uid>" (never the environment).
std::string RuntimePath();
// The user's runtime folder when it is the user's own owner-only folder, as a login manager
// makes it for the length of the user's sessions; empty otherwise. What lives there outlasts
// nothing the user does to the home folder: backups, restores and clean-ups do not reach it.
std::string RuntimeFolder();

}  // namespace UserFolder
