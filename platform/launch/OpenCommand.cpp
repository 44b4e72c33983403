#include "platform/launch/OpenCommand.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <mutex>

extern char** environ;

namespace hmplat {
namespace {

// Function-local statics are built on first use, so the table and its lock exist before any caller
// touches them.
std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& Table() {
    static std::map<std::string, std::string> table;
    return table;
}

}  // namespace

void OpenCommand::MapApp(const std::string& appPath, const std::string& program) {
    std::lock_guard<std::mutex> lock(TableMutex());
    if (program.empty())
        Table().erase(appPath);
    else
        Table()[appPath] = program;
}

std::string OpenCommand::ProgramFor(const std::string& appPath) {
    std::lock_guard<std::mutex> lock(TableMutex());
    auto it = Table().find(appPath);
    return it == Table().end() ? std::string() : it->second;
}

int OpenCommand::Launch(const std::string& appPath, const std::vector<std::string>& args,
                        pid_t* pid) {
    // The program is copied out under the lock, so a concurrent MapApp cannot change it while it
    // is spawned.
    const std::string program = ProgramFor(appPath);
    if (program.empty()) return ENOENT;
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, which must outlive the posix_spawn call. argv[0] is the program path
    // itself, e.g. {prog, "a", "b", NULL}.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn returns the error number itself rather than setting errno, and no shell sees the
    // arguments.
    int rc = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return rc;
    if (pid) *pid = child;
    return 0;
}

int OpenCommand::Wait(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        // EINTR retries the wait; any other failure, such as a pid that is not a child, gives -1.
        if (r < 0 && errno != EINTR) return -1;
    }
}

int OpenCommand::Run(const std::string& appPath, const std::vector<std::string>& args) {
    pid_t pid = -1;
    int rc = Launch(appPath, args, &pid);
    if (rc != 0) return rc;
    int status = Wait(pid);
    if (status < 0) return -1;
    // An exit with code 3 gives 3; a child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hmplat
