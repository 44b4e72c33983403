// Where the token tool keeps its single-instance lock file: the tool locks it, the agent looks
// at it before it starts another tool. Both must find the same file.
#pragma once

#include <string>

namespace hm {

// $XDG_RUNTIME_DIR/HollowmereTool.lock when that is an owner-only folder of this user;
// otherwise HollowmereTool.lock in the user's own folder (UserFolder), which no other user can
// take first; only when the user has none, /tmp/HollowmereTool-<uid>.lock. *why tells why the
// runtime folder or the user's folder was passed over.
std::string ToolLockPath(std::string* why = nullptr);

}  // namespace hm
