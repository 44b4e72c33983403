// Stand-in for the "open" command: "open -n -a <app> --args a b" and "open <app>" start the
// program that a table maps the app path to, with posix_spawn and an argument vector, never
// through a shell. An app path without an entry is not started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hmplat {

class OpenCommand {
public:
    // Maps an app path to the program that stands in for it; an empty program removes the entry.
    static void MapApp(const std::string& appPath, const std::string& program);
    static std::string ProgramFor(const std::string& appPath);

    // Starts the app's program with the arguments. Returns 0 and the child's pid, or an errno
    // value (ENOENT for an app without a program).
    static int Launch(const std::string& appPath, const std::vector<std::string>& args, pid_t* pid);
    // Waits for a started program; its exit status as waitpid reports it, or -1.
    static int Wait(pid_t pid);
    // Launch and wait: 0 when the program ran and exited with 0, like the command's result.
    static int Run(const std::string& appPath, const std::vector<std::string>& args);
};

}  // namespace hmplat
