// A child program with its stdin and stdout on pipes: lines go in, answer lines are read
// against a deadline. Free of the test framework, so the client programs that drive their own
// children use it as the tests do.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace hmtest {

class PipedProcess {
public:
    static constexpr int kDefaultDeadlineMs = 30000;

    // Runs argv[0] with argv.
    explicit PipedProcess(const std::vector<std::string>& argv) : PipedProcess(argv[0], argv) {}
    // Runs the program with argv, whose first word the child sees as its own name.
    PipedProcess(const std::string& program, const std::vector<std::string>& argv) {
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
            execv(program.c_str(), args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~PipedProcess() {
        if (m_pid > 0) Kill9();
        CloseInput();
        if (m_out >= 0) close(m_out);
    }
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // One line to the child; a child that no longer reads gets nothing more.
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        if (m_in >= 0 && write(m_in, text.data(), text.size()) < 0) CloseInput();
    }
    // The child sees the end of its input.
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    // The next line, or "TIMEOUT" / "EOF".
    std::string ReadLine(int deadlineMs = kDefaultDeadlineMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return "TIMEOUT";
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return "EOF";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    void Kill9() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // Gives the child up to graceMs to end by itself (polled every 50 ms), then kills it.
    void Reap(int graceMs) {
        if (m_pid <= 0) return;
        for (int waited = 0; waited < graceMs && waitpid(m_pid, nullptr, WNOHANG) == 0;
             waited += 50) {
            usleep(50000);
        }
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            Kill9();
        } else {
            m_pid = -1;
        }
    }
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // The child's wait status once it has ended.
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

}  // namespace hmtest
