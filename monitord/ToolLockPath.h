// Where the token tool keeps its single-instance lock file: the tool locks it, the agent looks
// at it before it starts another tool. Both must find the same file.
#pragma once

#include <string>

namespace hm {

// $XDG_RUNTIME_DIR/HollowmereTool.lock; without a runtime folder, HollowmereTool.lock in the
// user's own folder (UserFolder), which no other user can take first; only when the user has
// none, /tmp/HollowmereTool-<uid>.lock, with the reason in *why.
std::string ToolLockPath(std::string* why = nullptr);

}  // namespace hm
