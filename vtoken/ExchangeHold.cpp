/*
 * Keeps per-device test hooks behind one mutex: at most one armed hold and one barred pid per
 * location id. The connection thread calls Catch after each request the device handled, and when
 * Catch returns true that same thread calls WaitForHangUp before it sends its reply. Control
 * commands call Arm, Describe, Release and Bar from another thread. Release only marks a held
 * entry, and the waiting thread sees the mark on its next 10 ms poll round and erases the entry.
 */
#include "vtoken/ExchangeHold.h"

#include <poll.h>

#include <cstring>

namespace vtoken {

namespace {

// A bulk-only command wrapper is 31 bytes long, and the byte at offset 12 is its flags byte, whose
// top bit marks a device-to-host (data-in) transfer.
constexpr uint32_t kCbwLength = 31;
constexpr size_t kCbwFlagsOffset = 12;

}  // namespace

bool ExchangeHold::ParseStage(const std::string& word, Stage* stage) {
    if (word == "out") {
        *stage = Stage::DataOut;
    } else if (word == "in") {
        *stage = Stage::DataIn;
    } else {
        return false;
    }
    return true;
}

void ExchangeHold::Arm(uint32_t locationId, pid_t pid, Stage stage, int skip,
                       std::chrono::seconds bound, uint32_t afterHeader, uint64_t afterCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Re-arming replaces whatever hook the location had, even a held one, and a negative skip is
    // stored as 0.
    m_armed[locationId] =
        Armed{pid, stage, false, false, skip > 0 ? skip : 0, bound, afterHeader, afterCount};
}

bool ExchangeHold::Catch(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request,
                         const uint8_t* payload, const CommandCount& count) {
    // Only a 31-byte pipe write that begins with the "USBC" signature is a command wrapper, and
    // every other request passes untouched.
    if (request.op != hmplat::vbus::kOpWritePipe || request.length != kCbwLength ||
        memcmp(payload, "USBC", 4) != 0) {
        return false;
    }
    // Only a flags value of exactly 0x80 counts as data-in, and any other value counts as
    // data-out.
    const Stage stage = payload[kCbwFlagsOffset] == 0x80 ? Stage::DataIn : Stage::DataOut;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end() || it->second.held ||
        (it->second.pid != kAnyProcess && it->second.pid != pid) || it->second.stage != stage) {
        return false;
    }
    // The after test runs before skip is counted down, so skipped wrappers are counted only once
    // the card has done one more command of the header. For example, with afterCount 2, wrappers
    // pass until count(afterHeader) reaches 3.
    if (it->second.afterCount != kNoAfter && count(it->second.afterHeader) <= it->second.afterCount)
        return false;
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    it->second.held = true;
    // A hook armed for any process records the catching pid here, so Describe can name it.
    it->second.pid = pid;
    return true;
}

std::string ExchangeHold::Describe(uint32_t locationId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end()) return "idle";
    if (!it->second.held) return "armed";
    return "held " + std::to_string(it->second.pid);
}

// Reads the bound under the lock and then waits without it, so Release can take the lock
// meanwhile.
void ExchangeHold::WaitForHangUp(uint32_t locationId, int fd) {
    std::chrono::seconds bound = kBound;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_armed.find(locationId);
        if (it != m_armed.end()) bound = it->second.bound;
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLRDHUP, 0};
        // Anything the peer sends meanwhile waits in the socket; only its end counts.
        if (poll(&p, 1, 10) != 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_armed.find(locationId);
        if (it != m_armed.end() && it->second.released) {
            // Only this release path erases the entry. After a hang-up or a timeout the entry
            // stays marked held, so Catch ignores later wrappers until the hook is re-armed or
            // released.
            m_armed.erase(it);
            return;
        }
    }
}

std::string ExchangeHold::Release(uint32_t locationId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end()) return "idle";
    if (!it->second.held) {
        m_armed.erase(it);
        return "disarmed";
    }
    // The waiting thread erases the entry itself after it sees this mark.
    it->second.released = true;
    return "released";
}

void ExchangeHold::Bar(uint32_t locationId, pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pid of 0 lifts the bar, and any other pid replaces the barred pid of that location.
    if (pid == 0) {
        m_barred.erase(locationId);
    } else {
        m_barred[locationId] = pid;
    }
}

bool ExchangeHold::Barred(uint32_t locationId, pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_barred.find(locationId);
    return it != m_barred.end() && it->second == pid;
}

}  // namespace vtoken
