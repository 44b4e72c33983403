// The user's own folder (UserFolder) for tests that change it: only where the home folder it
// lies in is the fresh one of the test's namespace (tests/isolate.sh mounts a tmpfs there),
// never a real one.
#pragma once

#include <linux/magic.h>
#include <sys/statfs.h>

#include <string>

#include "runtime/UserFolder.h"

namespace hmtest {

// The folder's path, or empty when its home folder is not the namespace's own.
inline std::string PrivateUserFolder() {
    const std::string folder = UserFolder::Path();
    const size_t slash = folder.rfind('/');
    if (folder.empty() || slash == std::string::npos) return std::string();
    const std::string home = slash == 0 ? "/" : folder.substr(0, slash);
    struct statfs fs;
    if (statfs(home.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) return std::string();
    return folder;
}

}  // namespace hmtest
