// Test hooks of the bus that hold one client process back. The reply to the process's
// bulk-only command wrapper is held back until that process hangs up or the test releases it. A
// test that arms it and sees it held knows the process is inside an exchange, and so holds the
// token lock, at the moment it kills the process (or lets others act meanwhile); the device
// keeps whatever the wrapper left (a data-out phase begun, an answer unread) and the process's
// claim of the interface lasts until the bus sees the hang-up, as a real claim lasts until the
// kernel closes a dead process's files. A barred process's claims of the interface are refused
// as while another process holds it, so a test decides who claims it next.
//
// Control commands: "<location> hold <pid>|any out|in [skip [seconds]] [after <hex header>]" arms
// it for the next data-out (out) or data-in (in) command wrapper of process pid (any: of whichever
// process comes first, which "held" then names) on that device, past
// `skip` such wrappers (0 when not given), held at most `seconds` (kBound when not given); with
// `after`, only the wrappers that come once the card carried out one more command that begins with
// those 4 bytes count (the answer of a command is held after its data-out: "in 0 ... after
// 00460000" holds a key generation's answer once the key is made); "<location> held" answers
// "OK held <pid>" once a reply is held back, "OK armed" before, "OK idle" when not armed;
// "<location> release" lets a held reply go ("OK released") or takes back a hook that has held
// nothing yet ("OK disarmed"); "<location> bar <pid>" bars the process ("OK barred"), "bar 0"
// lifts it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/VirtualBusProtocol.h"

namespace vtoken {

class ExchangeHold {
public:
    enum class Stage { DataOut, DataIn };
    // A held reply goes out after this bound even when nobody kills its process, unless the
    // hook was armed with another.
    static constexpr std::chrono::seconds kBound{10};

    // How many commands of a header (CLA INS P1 P2) the card carried out so far.
    using CommandCount = std::function<uint64_t(uint32_t header)>;

    // The pid of a hook armed for whichever process comes first.
    static constexpr pid_t kAnyProcess = 0;

    static bool ParseStage(const std::string& word, Stage* stage);
    // afterHeader, where afterCount is given: the hook counts wrappers only once the card
    // carried out more than afterCount commands of that header.
    void Arm(uint32_t locationId, pid_t pid, Stage stage, int skip = 0,
             std::chrono::seconds bound = kBound, uint32_t afterHeader = 0,
             uint64_t afterCount = kNoAfter);
    // A connection of process pid on the device had the request handled: true when its reply
    // is the one to hold (the hook is then spent).
    bool Catch(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request,
               const uint8_t* payload, const CommandCount& count);
    std::string Describe(uint32_t locationId);
    // Blocks until the peer of fd hangs up (or the socket is shut down), the reply held on the
    // device is released or the bound passes.
    void WaitForHangUp(uint32_t locationId, int fd);
    // Lets the held reply go ("released"), or takes back a hook that holds nothing yet
    // ("disarmed"); "idle" when none is armed.
    std::string Release(uint32_t locationId);
    // pid 0 lifts the bar.
    void Bar(uint32_t locationId, pid_t pid);
    bool Barred(uint32_t locationId, pid_t pid);

private:
    struct Armed {
        pid_t pid = 0;
        Stage stage = Stage::DataOut;
        bool held = false;
        bool released = false;
        int skip = 0;  // wrappers of the stage still to let through
        std::chrono::seconds bound = kBound;
        uint32_t afterHeader = 0;
        uint64_t afterCount = kNoAfter;
    };
    static constexpr uint64_t kNoAfter = ~uint64_t{0};
    std::mutex m_mutex;
    std::map<uint32_t, Armed> m_armed;
    std::map<uint32_t, pid_t> m_barred;
};

}  // namespace vtoken
