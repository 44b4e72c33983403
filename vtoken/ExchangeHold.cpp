#include "vtoken/ExchangeHold.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace vtoken {

namespace {

constexpr uint32_t kCbwLength = 31;
constexpr size_t kCbwFlagsOffset = 12;

}  // namespace

ExchangeHold::ExchangeHold() {
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

ExchangeHold::~ExchangeHold() {
    for (const int fd : m_wake) {
        if (fd >= 0) close(fd);
    }
}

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

void ExchangeHold::Arm(uint32_t locationId, pid_t pid, Stage stage, int skip) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed[locationId] = Armed{pid, stage, false, skip > 0 ? skip : 0};
}

bool ExchangeHold::Catch(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request,
                         const uint8_t* payload) {
    if (request.op != hmplat::vbus::kOpWritePipe || request.length != kCbwLength ||
        memcmp(payload, "USBC", 4) != 0) {
        return false;
    }
    const Stage stage = payload[kCbwFlagsOffset] == 0x80 ? Stage::DataIn : Stage::DataOut;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end() || it->second.held || it->second.pid != pid ||
        it->second.stage != stage) {
        return false;
    }
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    it->second.held = true;
    return true;
}

std::string ExchangeHold::Describe(uint32_t locationId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end()) return "idle";
    if (!it->second.held) return "armed";
    return "held " + std::to_string(it->second.pid);
}

bool ExchangeHold::Release(uint32_t locationId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end() || !it->second.held) return false;
    m_armed.erase(it);
    return write(m_wake[1], "r", 1) == 1;
}

void ExchangeHold::WaitForHangUp(int fd) {
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {m_wake[0], POLLIN, 0}};
    // Anything the peer sends meanwhile waits in the socket; only its end counts.
    poll(p, m_wake[0] >= 0 ? 2 : 1, static_cast<int>(std::chrono::milliseconds(kBound).count()));
    if ((p[1].revents & POLLIN) != 0) {
        char byte;
        const ssize_t drained = read(m_wake[0], &byte, 1);
        (void)drained;  // a byte another wait took already leaves nothing to take
    }
}

}  // namespace vtoken
