// Shows the runtime support at work: log lines, a process mutex taken by two processes in
// turn, a shared area seen by a child process, and an ini file read.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/IniFile.h"
#include "runtime/IpcNames.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessMutex.h"
#include "runtime/ShareMemory.h"

namespace {

// Each line carries the role and the process id so parent and child output can be told apart.
// Flushing after every line keeps pending text from being copied into a forked child, and makes
// the child's lines appear even though it leaves through _exit, which does not flush stdio.
void Say(const char* who, const std::string& text) {
    printf("[%s %d] %s\n", who, getpid(), text.c_str());
    fflush(stdout);
}

// Gives the child's exit code, or -1 when it did not exit normally, for example when a signal
// killed it.
int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ShowLog() {
    Say("demo", "1. logging (echo on standard error, records in " +
                    std::string(GetModuleConfig().logFile) + ")");
    MessageLoggerFuncInOut trace("DemoLogging");
    HM_LOG_INFO("an information line: %d slots", 1);
    HM_LOG_WARN("a warning line");
    HM_LOG_ERROR("an error line with its source file and line");
    const unsigned char bytes[] = "public bytes, hex-dumped";
    // sizeof(bytes) - 1 leaves out the literal's terminating NUL, so only the 24 visible
    // characters are dumped.
    HM_LOG_HEX("hex dump:", bytes, sizeof(bytes) - 1);
}

// The parent locks first, then forks. The child writes one byte to the pipe just before it blocks
// in Lock. The parent waits for that byte before unlocking, so the child can only get the mutex
// after the parent lets go.
bool ShowProcessMutex() {
    Say("demo", "2. a process mutex taken by two processes in turn");
    std::string name = IpcNames::Make(IpcNames::kGlobalMutex);
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(name) != 0 || mutex.Lock() != 0) return false;
    Say("parent", "holds " + name);
    int toParent[2];
    if (pipe(toParent) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
        CProcessMutex mine;
        mine.OpenOrCreate(name);
        Say("child", "waits for the mutex");
        char c = 'w';
        // The distinct exit codes 1 and 2 make WaitChild return nonzero, which turns the step into
        // a failure.
        if (write(toParent[1], &c, 1) != 1) _exit(1);
        if (mine.Lock() != 0) _exit(2);
        Say("child", "got the mutex after the parent let go");
        mine.Unlock();
        _exit(0);
    }
    char c;
    if (read(toParent[0], &c, 1) != 1) return false;
    Say("parent", "releases the mutex");
    mutex.Unlock();
    bool ok = WaitChild(child) == 0;
    // Destroy runs only after the child has been reaped, so no process still uses the named mutex.
    mutex.Destroy();
    close(toParent[0]);
    close(toParent[1]);
    return ok;
}

// The area is created and written under its lock before fork. The child opens it by the same name
// and prints both the text and the change counter the parent left.
bool ShowSharedArea() {
    Say("demo", "3. a shared area seen by a child process");
    CShareMemory area;
    std::string name = IpcNames::Make(IpcNames::kSlotManager);
    if (area.Create(name, 4096, 1) != 0 || area.Lock() != 0) return false;
    {
        ShareMemoryLockHolder holder(&area);
        // snprintf writes at most 64 bytes, well inside the 4096-byte area, and always ends with a
        // NUL, so the child's string read stops inside the area.
        snprintf(reinterpret_cast<char*>(holder.GetData()), 64, "written by process %d", getpid());
        area.IncChangeCount();
    }
    Say("parent", "wrote the area, change counter " + std::to_string(area.GetChangeCount()));
    pid_t child = fork();
    if (child == 0) {
        CShareMemory seen;
        if (seen.Open(name) != 0) _exit(1);
        Say("child", "reads \"" + std::string(reinterpret_cast<char*>(seen.GetData())) +
                         "\", change counter " + std::to_string(seen.GetChangeCount()));
        _exit(0);
    }
    bool ok = WaitChild(child) == 0;
    area.Destroy();
    return ok;
}

bool ShowIniFile() {
    Say("demo", "4. an ini file read");
    const std::string path = "/tmp/hollowmere-demo.lng";
    {
        std::ofstream out(path, std::ios::binary);
        out << "; a language file\r\n[English]\r\n1001=Please enter your PIN:\r\n"
            << "1002=Press OK on the key\\nto confirm\r\n";
    }
    otrel::IniFile ini;
    if (!ini.Load(path)) return false;
    otrel::IniSection* english = ini.GetSection("English");
    if (english == nullptr) return false;
    // Id 1003 is not in the file, so its line shows whatever GetString returns for an absent id.
    // The values end in CRLF, which is why trailing carriage returns are stripped before printing.
    for (unsigned long id : {1001UL, 1002UL, 1003UL}) {
        std::string text = english->GetString(id);
        while (!text.empty() && text.back() == '\r') text.pop_back();
        Say("demo", "  " + std::to_string(id) + " = \"" + text + "\"");
    }
    unlink(path.c_str());
    return true;
}

}  // namespace

int main() {
    ShowLog();
    // && stops at the first failing step and skips the rest.
    bool ok = ShowProcessMutex() && ShowSharedArea() && ShowIniFile();
    Say("demo", ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}
