// The single-instance lock: a per-user lock file holding the owner's process id. Only the
// write lock on it marks a running instance; the file stays when the process ends.
#pragma once

#include <string>

namespace hm {

enum class SingleState {
    Owner = 0,    // this process now holds the lock
    Another = 1,  // another process holds it
    Failed = 2,   // the file could not be opened, locked, truncated or written, or is refused
};

// $XDG_RUNTIME_DIR/HollowmereTool.lock, else /tmp/HollowmereTool-<uid>.lock.
std::string SingleInstancePath();

// Opens (O_NOFOLLOW, mode 0600, without blocking) and locks `path`. A file that is not regular
// (a FIFO too, read by someone or not), belongs to another user or has more than one link is
// refused. On Owner the descriptor stays open
// (close-on-exec) for the life of the process.
SingleState CheckSingleOn(const std::string& path);

}  // namespace hm
