/*
 * Each Tick turns the poll's location ids into hex keys and registers every key not yet in
 * m_dictDevs under the next free number. It then drops the keys that are gone, freeing their
 * numbers, and finally runs a pending certificate check. The token that receives number "1" arms
 * the check, which is retried on each Tick until a slot with a token opens or kCertCheckWindow
 * runs out. Inserts run before removals in a Tick: if the token numbered 1 leaves while another
 * arrives in the same poll, the newcomer gets 2, and 1 is only freed afterwards.
 */
#include "monitord/Monitor.h"

#include <cstdio>

#include "monitord/AgentLog.h"
#include "monitord/ExpiryCheck.h"
#include "monitord/TokenCertReader.h"

namespace hm {

namespace {

std::string LocationText(uint32_t location) {
    char text[16];
    // Lowercase hex without leading zeros, e.g. 0x14200000 becomes "14200000"; removal matching
    // relies on the same text every poll.
    std::snprintf(text, sizeof text, "%x", location);
    return text;
}

// The lowest slot id with a token, or false while the module lists none.
bool LowestPresentSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
    CK_ULONG count = 0;
    // The first call only counts the slots. The second call fills the vector and may report fewer
    // slots, so the vector is trimmed to the new count.
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0) return false;
    slots.resize(count);
    *slot = slots.front();
    // The lowest id wins, whatever order the module lists the slots in.
    for (CK_SLOT_ID id : slots)
        if (id < *slot) *slot = id;
    return true;
}

}  // namespace

Monitor::Monitor(CK_FUNCTION_LIST* functions, MonitorHooks hooks)
    : m_pFunc(functions), m_hooks(std::move(hooks)) {}

void Monitor::Tick(const std::vector<uint32_t>& present, time_t now) {
    std::set<std::string> locations;
    for (uint32_t location : present) {
        const std::string key = LocationText(location);
        locations.insert(key);
        // A location already registered returns false at once, so a token that stays attached
        // across polls is numbered and announced only once.
        _OnTokenInsert(key, now);
    }
    _OnTokenRemove(locations);
    if (m_checkPending) RunCertCheck(now);
}

bool Monitor::_OnTokenInsert(const std::string& location, time_t now) {
    if (m_dictDevs.count(location)) return false;
    const std::string number = m_numbers.Take();
    m_dictDevs[location] = number;
    AgentLog("Token Insert-> slotId:%s,address:%s", number.c_str(), location.c_str());
    // Without a module, tokens are still numbered and logged, but no tool is started and no check
    // is armed.
    if (m_pFunc == nullptr) return false;
    if (m_hooks.startTool) m_hooks.startTool();
    // Only the exact text "1" arms the check; later tokens, including any given the overflow "10",
    // never do.
    if (number == "1") {
        m_checkPending = true;
        // A token inserted at now = 100 sets the deadline to 110; Ticks before 110 keep retrying a
        // slot that is not ready.
        m_checkUntil = now + kCertCheckWindow;
        m_checkLocation = location;
    }
    return true;
}

void Monitor::_OnTokenRemove(const std::set<std::string>& present) {
    // erase returns the next iterator, which keeps the loop valid while entries are removed.
    for (auto it = m_dictDevs.begin(); it != m_dictDevs.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        m_numbers.Free(it->second);
        AgentLog("Token Remove: slotId:%s,address:%s", it->second.c_str(), it->first.c_str());
        // The pending check is cancelled only when the removed token is the one that armed it.
        if (m_checkPending && it->first == m_checkLocation) m_checkPending = false;
        it = m_dictDevs.erase(it);
    }
}

void Monitor::RunCertCheck(time_t now) {
    switch (readCerts(now)) {
        case CheckResult::Retry:
            // Before the deadline this returns without clearing m_checkPending, so the next Tick
            // tries again. At or after the deadline it logs and gives up.
            if (now < m_checkUntil) return;
            AgentLog("no token ready in the module: certificates not checked");
            break;
        case CheckResult::Notice:
            if (m_hooks.showNotice) m_hooks.showNotice(strRemark);
            break;
        case CheckResult::NoNotice:
            AgentLog("未到期");
            break;
    }
    // Every outcome except an early retry ends here, so each arming leads to at most one finished
    // check.
    m_checkPending = false;
}

Monitor::CheckResult Monitor::readCerts(time_t now) {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    if (!LowestPresentSlot(m_pFunc, &slot) ||
        m_pFunc->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &session) != CKR_OK)
        return CheckResult::Retry;
    const std::vector<TokenCert> certs = ReadTokenCerts(m_pFunc, session);
    // The session is closed before the expiry check, because the certificates were already copied
    // into TokenCert vectors.
    m_pFunc->C_CloseSession(session);
    // Cleared first so that a token without certificates does not keep the notice of an earlier
    // check.
    strRemark.clear();
    if (certs.empty()) return CheckResult::NoNotice;
    // Only the first certificate in search order is checked.
    const ExpiryResult result = CheckExpiry(certs.front().value, certs.front().usage, now);
    strRemark = result.notice;
    // NotDue and NoDate come back with an empty notice, so they count as NoNotice.
    return strRemark.empty() ? CheckResult::NoNotice : CheckResult::Notice;
}

}  // namespace hm
