/*
 * Keeps, per bus location, the state of one armed claim gap under a single mutex. Arm records it
 * as closed, Note opens it on the first failed bulk-out of the chosen process, Refuses counts and
 * rejects that process's interface opens while it is open, and End forgets it.
 */
#include "vtoken/ClaimGap.h"

namespace vtoken {

void ClaimGap::Arm(uint32_t locationId, pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Re-arming a location resets it: the gap is closed again and the refusal count returns to 0.
    m_armed[locationId] = Armed{pid, pid == 0, false, 0};
}

void ClaimGap::End(uint32_t locationId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed.erase(locationId);
}

bool ClaimGap::Refuses(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request) {
    // Only interface opens are ever refused; every other request passes, even from the gapped
    // process.
    if (request.op != hmplat::vbus::kOpInterfaceOpen) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end() || !it->second.open || it->second.pid != pid) return false;
    ++it->second.refused;
    return true;
}

void ClaimGap::Note(uint32_t locationId, pid_t pid, const hmplat::vbus::Request& request,
                    hmplat::IOReturn result) {
    if (request.op != hmplat::vbus::kOpWritePipe || result == hmplat::kIOReturnSuccess) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    // Once the gap is open, later failures change nothing, so the first failing process keeps the
    // gap.
    if (it == m_armed.end() || it->second.open) return;
    // Armed for any process, the gap adopts the failing process's pid, and the next line then
    // opens it.
    if (it->second.anyProcess) it->second.pid = pid;
    if (it->second.pid == pid) it->second.open = true;
}

std::string ClaimGap::Describe(uint32_t locationId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_armed.find(locationId);
    if (it == m_armed.end()) return "idle";
    if (!it->second.open) return "armed";
    const std::string refusing = "refusing " + std::to_string(it->second.refused);
    // The pid is reported only when it was chosen by the first failure rather than given to Arm.
    return it->second.anyProcess ? refusing + " pid " + std::to_string(it->second.pid) : refusing;
}

}  // namespace vtoken
