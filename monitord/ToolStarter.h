// Starting the token tool for a plugged-in token: through the "open" stand-in, never a
// shell. When the tool's single-instance lock is held the running tool is asked to come to
// the front instead. Started tools are reaped once they exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hm {

// True when a process holds the write lock on `path` (a regular file of this user).
bool ToolLockHeld(const std::string& path);

class ToolStarter {
public:
    // `program` is the tool's executable, `lockPath` its lock file.
    ToolStarter(const std::string& program, std::string lockPath);

    // open /Applications/HollowmereTool.app, or the activation of the running tool.
    void Start();
    // Reaps the started tools that have exited.
    void Reap();
    size_t Running() const { return m_children.size(); }

    static constexpr const char* kToolApp = "/Applications/HollowmereTool.app";
    static constexpr const char* kToolBundleId = "com.vormid.NTRB-USBKeyTool-JW";

private:
    std::string m_lockPath;
    std::vector<pid_t> m_children;
};

}  // namespace hm
