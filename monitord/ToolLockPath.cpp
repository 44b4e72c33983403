#include "monitord/ToolLockPath.h"

#include <stdlib.h>
#include <unistd.h>

#include "runtime/UserFolder.h"

namespace hm {

namespace {
constexpr const char* kLockName = "HollowmereTool.lock";
}  // namespace

std::string ToolLockPath(std::string* why) {
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + kLockName;
    const std::string folder = UserFolder::Find(why);
    if (!folder.empty()) return folder + "/" + kLockName;
    return "/tmp/HollowmereTool-" + std::to_string(geteuid()) + ".lock";
}

}  // namespace hm
