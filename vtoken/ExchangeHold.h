// A test hook of the bus: the reply to one client process's bulk-only command wrapper is held
// back until that process hangs up. A test that arms it and sees it held knows the process is
// inside an exchange, and so holds the token lock, at the moment it kills the process; the
// device keeps whatever the wrapper left (a data-out phase begun, an answer unread) and the
// process's claim of the interface lasts until the bus sees the hang-up, as a real claim lasts
// until the kernel closes a dead process's files.
//
// Control commands: "<location> hold <pid> out|in [skip]" arms it for the next data-out (out) or
// data-in (in) command wrapper of process pid on that device, past `skip` such wrappers (0 when
// not given); "<location> held" answers
// "OK held <pid>" once a reply is held back, "OK armed" before, "OK idle" when not armed;
// "<location> release" lets a held reply go at once (the process carries on), so a test can act
// on the system while a process is inside an exchange.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/VirtualBusProtocol.h"

namespace vtoken {

class ExchangeHold {
public:
    enum class Stage { DataOut, DataIn };
    // A held reply goes out after this bound even when nobody kills its process.
    static constexpr std::chrono::seconds kBound{10};

    ExchangeHold();
    ~ExchangeHold();
    ExchangeHold(const ExchangeHold&) = delete;
    ExchangeHold& operator=(const ExchangeHold&) = delete;

    static bool ParseStage(const std::string& word, Stage* stage);
    void Arm(uint32_t locationId, pid_t pid, Stage stage, int skip = 0);
    // A connection of process pid on the device had the request handled: true when its reply
    // is the one to hold (the hook is then spent).
    bool Catch(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request,
               const uint8_t* payload);
    std::string Describe(uint32_t locationId);
    // Lets the device's held reply go: false when none is held.
    bool Release(uint32_t locationId);
    // Blocks until the peer of fd hangs up (or the socket is shut down), a held reply is
    // released, or the bound passes.
    void WaitForHangUp(int fd);

private:
    struct Armed {
        pid_t pid = 0;
        Stage stage = Stage::DataOut;
        bool held = false;
        int skip = 0;  // wrappers of the stage still to let through
    };
    std::mutex m_mutex;
    std::map<uint32_t, Armed> m_armed;
    // A byte written here wakes the wait of a released reply.
    int m_wake[2] = {-1, -1};
};

}  // namespace vtoken
