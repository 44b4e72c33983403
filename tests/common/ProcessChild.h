// A child process on pipes (stdin for commands, stdout for answers) whose lines are read
// against a deadline, and the virtual bus served by such a child, for the tests that run
// several processes at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/PipedProcess.h"

namespace slottest {

inline std::string Hex(uint32_t loc) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", loc);
    return text;
}

// A child with its stdin and stdout on pipes.
class Child : public hmtest::PipedProcess {
public:
    using PipedProcess::PipedProcess;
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

// Module probes: `creator` makes the data object `label` on slot 1 while each of `others`
// waits for its extended event, which reaches them only through a process table they share
// with the creator; other events are passed over until the deadline. The creator's answer, and
// in *heard each other's last line ("eventex 0 1 3" once it heard of the object; one that did
// not is still waiting, and answers nothing more). A create that fails is tried again, up to
// `attempts` times in all, while the others wait (the label with the attempt's number after the
// first); the last answer.
inline std::string MakeAndHear(Child& creator, const std::string& label,
                               const std::vector<Child*>& others, int deadlineMs,
                               std::vector<std::string>* heard, int attempts = 1) {
    heard->clear();
    for (Child* c : others) heard->push_back(Ask(*c, "startex"));
    for (Child* c : others) c->Send("waitex");
    std::string made;
    for (int i = 0; i < attempts && made != "created 0"; ++i)
        made = Ask(creator, "mkdata 1 " + label + (i == 0 ? "" : std::to_string(i)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (size_t i = 0; i < others.size(); ++i) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            (*heard)[i] = others[i]->ReadLine(static_cast<int>(left.count() > 0 ? left.count() : 0));
            if ((*heard)[i] == "eventex 0 1 3" || (*heard)[i].rfind("eventex ", 0) != 0) break;
            others[i]->Send("waitex");
        }
    }
    return made;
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
    // Runs one bus command (plug, unplug, "fault busy 1" ...) on the device at the location;
    // the command's words are the tool's arguments.
    void Run(uint32_t loc, const std::string& command) {
        std::vector<std::string> argv = {m_program, "--dir", m_dir, "--loc", Hex(loc)};
        std::istringstream words(command);
        for (std::string word; words >> word;) argv.push_back(word);
        Child tool(argv);
        ASSERT_EQ(tool.Wait(), 0) << command;
    }
    // The tool's one-line answer to a bus command ("stats" ...).
    std::string Answer(uint32_t loc, const std::string& command) {
        Child tool({m_program, "--dir", m_dir, "--loc", Hex(loc), command});
        const std::string reply = tool.ReadLine();
        tool.Wait();
        return reply;
    }
    // How many operations of the kind ("sign", ...) the token at the location carried out with
    // the key id (hex), or -1.
    long KeyUses(uint32_t loc, const std::string& kind, const std::string& keyId) {
        Child tool({m_program, "--dir", m_dir, "--loc", Hex(loc), "key-uses", kind, keyId});
        const std::string reply = tool.ReadLine();
        tool.Wait();
        return reply.rfind("OK ", 0) == 0 ? std::atol(reply.c_str() + 3) : -1;
    }

private:
    std::string m_program;
    std::string m_dir;
    std::unique_ptr<Child> m_server;
};

}  // namespace slottest
