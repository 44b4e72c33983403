// Test helper: runs hollowmere-vtoken in its own process on a private bus folder and talks
// to its control socket. The folder becomes HOLLOWMERE_VUSB_DIR of the test process.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vtoken/ControlClient.h"

extern char** environ;

class VtokenProcess {
public:
    // devices: hex location ids; extra: further serve arguments.
    explicit VtokenProcess(std::vector<std::string> devices = {"14200000"},
                           std::vector<std::string> extra = {"--applet", "echo"}) {
        char pattern[] = "/tmp/h2vbus.XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) return;
        m_dir = dir;
        setenv("HOLLOWMERE_VUSB_DIR", m_dir.c_str(), 1);
        Start(devices, extra);
    }
    ~VtokenProcess() { Stop(); }

    bool Start(const std::vector<std::string>& devices, const std::vector<std::string>& extra) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        std::vector<std::string> args = {HM_VTOKEN_BIN, "serve",      "--dir",
                                         m_dir,         "--ready-fd", std::to_string(ready[1])};
        for (const std::string& d : devices) {
            args.push_back("--device");
            args.push_back(d);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        bool ok = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        char buf[8] = {};
        // The server writes "ready" once its sockets exist; EOF means it failed.
        ok = ok && read(ready[0], buf, sizeof(buf)) > 0;
        close(ready[0]);
        return m_ready = ok;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    bool Ready() const { return m_ready; }
    const std::string& Dir() const { return m_dir; }

    // "<command> [args]" for a device ("-" is the first device).
    std::string Control(const std::string& command, const std::string& location = "-") {
        std::string reply;
        vtoken::SendControl(m_dir, location + " " + command, &reply);
        return reply;
    }

    // One counter of the device's "stats" line, e.g. "kex".
    long Stat(const std::string& name, const std::string& location = "-") {
        std::string reply = Control("stats", location);
        size_t at = reply.find(" " + name + "=");
        return at == std::string::npos ? -1 : atol(reply.c_str() + at + name.size() + 2);
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};
