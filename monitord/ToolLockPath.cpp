#include "monitord/ToolLockPath.h"

#include <stdlib.h>
#include <unistd.h>

#include "runtime/UserFolder.h"

namespace hm {

namespace {
constexpr const char* kLockName = "HollowmereTool.lock";
}  // namespace

std::string ToolLockPath(std::string* why) {
    // The variable may name any folder (/tmp too): only one that no other user can enter keeps
    // another user's file from standing in for the tool's.
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    std::string refused;
    if (runtime != nullptr && runtime[0] == '/') {
        if (UserFolder::IsOwnPrivateFolder(runtime)) return std::string(runtime) + "/" + kLockName;
        refused = "XDG_RUNTIME_DIR \"" + std::string(runtime) +
                  "\" is not an owner-only folder of this user; ";
    }
    std::string missing;
    const std::string folder = UserFolder::Find(&missing);
    if (!folder.empty()) {
        if (why != nullptr && !refused.empty()) *why = refused + "the user's own folder instead";
        return folder + "/" + kLockName;
    }
    if (why != nullptr) *why = refused + missing;
    return "/tmp/HollowmereTool-" + std::to_string(geteuid()) + ".lock";
}

}  // namespace hm
