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

// The lock file the tool and the agent agree on (hm::ToolLockPath); why it is not in a
// per-user place, when it is not, goes to the tool's log.
std::string SingleInstancePath();

// Opens (O_NOFOLLOW, mode 0600, without blocking) and locks `path`. A file that is not regular
// (a link or a FIFO too, read by someone or not), belongs to another user or has more than one
// link is refused, with what it is in the tool's log. On Owner the descriptor stays open
// (close-on-exec) for the life of the process.
SingleState CheckSingleOn(const std::string& path);

}  // namespace hm
