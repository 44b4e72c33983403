// A child process on pipes (stdin for commands, stdout for answers) whose lines are read
// against a deadline, and the virtual bus served by such a child, for the tests that run
// several processes at once.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace slottest {

constexpr int kDeadlineMs = 30000;

inline std::string Hex(uint32_t loc) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", loc);
    return text;
}

// A child with its stdin and stdout on pipes.
class Child {
public:
    Child(const std::vector<std::string>& argv, int extraFd = -1) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            (void)extraFd;
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
    }
    void Send(const std::string& line) {
        std::string l = line + "\n";
        ssize_t n = write(m_in, l.data(), l.size());
        (void)n;
    }
    // The next line, or "TIMEOUT".
    std::string ReadLine(int deadlineMs = kDeadlineMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "TIMEOUT";
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return "EOF";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    void Kill9() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool Running() const { return m_pid > 0; }
    int Wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

// Sends one command line to the child and returns its answer line.
inline std::string Ask(Child& c, const std::string& line) {
    c.Send(line);
    return c.ReadLine();
}

// The module probe (program path) over the module (library path), once it says "ready".
inline std::unique_ptr<Child> StartModuleProbe(const std::string& probe, const std::string& module) {
    auto p = std::make_unique<Child>(std::vector<std::string>{probe, module});
    EXPECT_EQ(p->ReadLine(), "ready");
    return p;
}

// A virtual bus served by the token program (path given) in a fresh folder; the processes
// started afterwards find it through HOLLOWMERE_VUSB_DIR.
class VirtualBus {
public:
    explicit VirtualBus(std::string program) : m_program(std::move(program)) {}

    // Serves the devices at the locations, in a folder made from the mkdtemp pattern; extra
    // arguments follow the standard ones.
    void Serve(const std::string& pattern, const std::vector<uint32_t>& devices,
               const std::vector<std::string>& extra = {}) {
        std::vector<char> folder(pattern.begin(), pattern.end());
        folder.push_back('\0');
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        m_dir = folder.data();
        setenv("HOLLOWMERE_VUSB_DIR", m_dir.c_str(), 1);
        std::vector<std::string> argv = {m_program, "serve", "--dir", m_dir,
                                         "--fresh", "--ready-fd", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (uint32_t d : devices) {
            argv.push_back("--device");
            argv.push_back(Hex(d));
        }
        m_server = std::make_unique<Child>(argv);
        ASSERT_EQ(m_server->ReadLine(), "ready");
    }
    // Runs one bus command (plug, unplug ...) on the device at the location.
    void Run(uint32_t loc, const std::string& command) {
        Child tool({m_program, "--dir", m_dir, "--loc", Hex(loc), command});
        ASSERT_EQ(tool.Wait(), 0) << command;
    }

private:
    std::string m_program;
    std::string m_dir;
    std::unique_ptr<Child> m_server;
};

}  // namespace slottest
