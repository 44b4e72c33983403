// A test hook of the bus: once a bulk-out transfer of one client process fails (a fault took
// it), that process finds the interface claimed, as by a program outside its shared state, until
// the test ends the gap; every other process claims it as usual. A test makes another process's
// commands fall between the two claims of a transport recovery this way, not by timing.
//
// Control commands: "<location> gap <pid>" arms it for process pid, "<location> gap any" for
// whichever process first has a bulk-out transfer fail (a test that arms a fault at random does
// not know whose command it meets); "<location> gapped" answers "OK refusing <n>" once the gap
// is open (n: the interface opens of pid refused so far; armed for any process, followed by
// "pid <pid>"), "OK armed" before, "OK idle" when not armed; "<location> gap-end" ends it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/UsbTypes.h"
#include "platform/usb/VirtualBusProtocol.h"

namespace vtoken {

class ClaimGap {
public:
    // pid 0: the first process whose bulk-out transfer fails.
    void Arm(uint32_t locationId, pid_t pid);
    void End(uint32_t locationId);
    // Before a request of process pid is handled: true when it is an interface open the gap
    // refuses (counted).
    bool Refuses(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request);
    // After a request of process pid was handled with `result`: a failed bulk-out transfer opens
    // an armed gap.
    void Note(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request,
              hmplat::IOReturn result);
    std::string Describe(uint32_t locationId);

private:
    struct Armed {
        pid_t pid = 0;
        bool anyProcess = false;
        bool open = false;
        long refused = 0;
    };
    std::mutex m_mutex;
    std::map<uint32_t, Armed> m_armed;
};

}  // namespace vtoken
