// One KeyPeer process (KeyPeer.cpp) with the module loaded, asked line by line; the test program
// names both in HM_KEY_PEER and HM_MODULE_PATH. launcher: words put before the peer's own
// (e.g. unshare --ipc, for a peer outside this process's shared state).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/pkcs11.h"
#include "tests/common/PipedProcess.h"

namespace hmtest {

class KeyPeer {
public:
    // Generous: a peer's whole loop under ThreadSanitizer on a loaded machine.
    static constexpr int kDeadlineMs = 300000;

    explicit KeyPeer(std::vector<std::string> launcher = {})
        : m_process(Words(std::move(launcher))) {}
    ~KeyPeer() {
        m_process.Send("quit");
        m_process.CloseInput();
        m_process.Reap(10000);
    }
    bool Started() { return m_process.ReadLine(kDeadlineMs) == "ready"; }
    void Send(const std::string& line) { m_process.Send(line); }
    std::string Read(int deadlineMs = kDeadlineMs) { return m_process.ReadLine(deadlineMs); }
    std::string Ask(const std::string& line) {
        Send(line);
        return Read();
    }
    // The handle of the one key of that class and label, logged in first; 0 when none.
    CK_OBJECT_HANDLE Key(const char* cls, const std::string& label) {
        const std::string answer = Ask(std::string("find ") + cls + " " + label);
        return answer.rfind("handle ", 0) == 0 ? std::stoul(answer.substr(7), nullptr, 16) : 0;
    }

private:
    static std::vector<std::string> Words(std::vector<std::string> launcher) {
        launcher.insert(launcher.end(), {HM_KEY_PEER, HM_MODULE_PATH});
        return launcher;
    }

    PipedProcess m_process;
};

// A launcher for a child with an IPC namespace of its own (a shared state of its own); empty,
// and why, when none can be had.
inline std::vector<std::string> OwnIpcNamespace(std::string* why) {
    static const char kUnshare[] = "/usr/bin/unshare";
    const std::string probe = std::string(kUnshare) + " --ipc true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
        *why = "an IPC namespace of its own is refused to a child here (unshare --ipc)";
        return {};
    }
    return {kUnshare, "--ipc"};
}

// A peer started and logged in on a read-write session.
inline std::unique_ptr<KeyPeer> StartKeyPeer(std::vector<std::string> launcher = {}) {
    auto peer = std::make_unique<KeyPeer>(std::move(launcher));
    EXPECT_TRUE(peer->Started());
    EXPECT_EQ(peer->Ask("open"), "ok");
    return peer;
}

}  // namespace hmtest
