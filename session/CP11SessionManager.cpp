/*
 * Keeps the process's sessions in a handle-keyed map of shared records guarded by one mutex, and
 * ties each session to the token epoch its slot had when it opened. Calls read the slot's epoch
 * before taking the mutex. Then, under the mutex, they drop that slot's sessions whose recorded
 * epoch no longer matches, so sessions of a departed token disappear at the next create, lookup or
 * close. Closing erases the record under the mutex. It then destroys the session's objects and,
 * for the slot's last session, logs the slot off, both outside the mutex and under the slot's own
 * lock. A record already handed out stays alive through its shared pointer after it is erased from
 * the map.
 */
#include "session/CP11SessionManager.h"

#include <atomic>
#include <new>
#include <vector>

#include "runtime/MessageLogger.h"
#include "slot/CSlot.h"
#include "slot/CSlotManager.h"
#include "slot/SlotLockHolder.h"
#include "slot/SlotViewHolder.h"

namespace {

// Process-wide, so a handle is never reused, also across managers.
std::atomic<CK_ULONG> g_nextSession{1};

// Each fetch_add yields a counter value no call has had before, and the XOR with kHandleMask turns
// it into the handle; for example counter 1 gives 1 ^ 0x3C82CF69 = 0x3C82CF68.
CK_SESSION_HANDLE NextHandle() {
    for (;;) {
        const CK_SESSION_HANDLE h = g_nextSession.fetch_add(1) ^ CP11SessionManager::kHandleMask;
        // Only the counter value equal to the mask maps to CK_INVALID_HANDLE (0); the loop then
        // takes the next value.
        if (h != CK_INVALID_HANDLE) return h;
    }
}

}  // namespace

CP11SessionManager::CP11SessionManager(CSlotManager* slots) : m_slots(slots) {}

// Records still held by callers through shared pointers outlive this clear.
CP11SessionManager::~CP11SessionManager() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_sessions.clear();
}

// Asked before the manager's mutex is taken: the slot map's lock is a leaf of its own.
CP11SessionManager::Epoch CP11SessionManager::SlotEpoch(CK_SLOT_ID slotId, CSlot** found) const {
    // A null slot manager or an unknown slot gives an Epoch with known false.
    CSlot* slot = m_slots != nullptr ? m_slots->GetSlot(slotId) : nullptr;
    if (found != nullptr) *found = slot;
    return slot != nullptr ? Epoch{true, slot->TokenEpoch()} : Epoch{};
}

bool CP11SessionManager::Epoch::Ended(const CP11Session& session) const {
    // An unknown epoch never ends a session, so a slot that cannot be found keeps its sessions;
    // only a known epoch that differs from the session's recorded one ends it.
    return known && session.TokenEpoch() != value;
}

void CP11SessionManager::DropEnded(CK_SLOT_ID slotId, const Epoch& epoch) {
    // Advances through the iterator that erase returns, so removal does not break the walk; the
    // caller holds m_mutex.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->GetSlotID() == slotId && epoch.Ended(*it->second))
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

CK_RV CP11SessionManager::CreateSession(CK_SLOT_ID slotId, CK_FLAGS flags,
                                        CK_SESSION_HANDLE* handle) {
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<CP11Session> session;
    // The record is built before the mutex is taken, so an allocation failure returns
    // CKR_HOST_MEMORY without touching the map.
    try {
        session = std::make_shared<CP11Session>(slotId, m_slots);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    session->SetReadWrite((flags & CKF_RW_SESSION) != 0);
    const Epoch epoch = SlotEpoch(slotId);
    // For an unknown slot, epoch.value is 0 and is stored as the session's epoch.
    session->SetTokenEpoch(epoch.value);
    const CK_SESSION_HANDLE h = NextHandle();
    std::lock_guard<std::mutex> guard(m_mutex);
    // Pruning here keeps ended sessions of the same slot from lingering when new ones open after a
    // token change.
    DropEnded(slotId, epoch);
    m_sessions.emplace(h, std::move(session));
    *handle = h;
    return CKR_OK;
}

std::shared_ptr<CP11Session> CP11SessionManager::GetSession(CK_SESSION_HANDLE handle,
                                                            CSlot** slot) {
    if (slot != nullptr) *slot = nullptr;
    std::shared_ptr<CP11Session> session;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_sessions.find(handle);
        // The shared pointer is copied under the mutex, and the epoch is checked only after the
        // mutex is released.
        if (it == m_sessions.end()) return nullptr;
        session = it->second;
    }
    // A session whose token left ended with it.
    const Epoch epoch = SlotEpoch(session->GetSlotID(), slot);
    if (!epoch.Ended(*session)) return session;
    // SlotEpoch may have filled *slot; it is cleared so the caller never receives a slot for an
    // ended session.
    if (slot != nullptr) *slot = nullptr;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Drops every ended session of that slot, the looked-up one included.
    DropEnded(session->GetSlotID(), epoch);
    return nullptr;
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE handle) {
    // GetSession already applies the epoch check, so a session whose token left answers
    // CKR_SESSION_HANDLE_INVALID here.
    std::shared_ptr<CP11Session> closed = GetSession(handle);  // released after the mutex
    if (!closed) return CKR_SESSION_HANDLE_INVALID;
    const CK_SLOT_ID slotId = closed->GetSlotID();
    const Epoch epoch = SlotEpoch(slotId);
    bool last = true;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_sessions.find(handle);
        // The session is looked up again under the mutex: another close may have removed it since
        // GetSession, and that close wins.
        if (it == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        m_sessions.erase(it);
        DropEnded(slotId, epoch);
        // last stays true only when no session of the slot survives the erase and pruning; closing
        // the only session of slot 2 while slot 3 has sessions gives true.
        for (const auto& entry : m_sessions) {
            if (entry.second->GetSlotID() == slotId) {
                last = false;
                break;
            }
        }
    }
    // Session objects live as long as the session that made them. The slot's objects and login
    // state change under its lock, as the monitor and the notice threads change them too.
    // The log-off after the last session leaves the count of logged-in processes, which is
    // shared: a user's takes the full lock.
    CSlot* slot = m_slots != nullptr ? m_slots->GetSlot(slotId) : nullptr;
    SlotViewHolder lock;
    // The predicate is true when the close is not the last one or the slot is a guest, that is,
    // when no user log-off follows.
    if (slot != nullptr) lock.Take(slot, true, [slot, last] { return !last || slot->IsGuest(); });
    if (slot != nullptr) slot->DestroySessionObjects(handle);
    // The lock holder is destroyed only after this expression, so LogoffSlot runs while the slot
    // view is still held.
    return last ? LogoffSlot(slotId) : CKR_OK;
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId) {
    std::vector<std::shared_ptr<CP11Session>> closed;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Records are moved out under the mutex into closed, so they are destroyed when the
        // function returns, after the mutex is released.
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second->GetSlotID() == slotId) {
                closed.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    CSlot* slot = m_slots != nullptr ? m_slots->GetSlot(slotId) : nullptr;
    // The holder owns the slot only when Lock returned CKR_OK.
    SlotLockHolder lock(slot != nullptr && slot->Lock() == CKR_OK ? slot : nullptr);
    // CK_INVALID_HANDLE is passed instead of one session's handle, as every session of the slot
    // closes together.
    if (slot != nullptr) slot->DestroySessionObjects(CK_INVALID_HANDLE);
    // The slot is logged off even when no session of it was open.
    return LogoffSlot(slotId);
}

// Taken outside the manager's mutex: the slot code asks for session counts under its own lock.
CK_RV CP11SessionManager::LogoffSlot(CK_SLOT_ID slotId) {
    CSlot* slot = m_slots != nullptr ? m_slots->GetSlot(slotId) : nullptr;
    // An unknown slot, or a missing slot manager, answers CKR_GENERAL_ERROR.
    if (slot == nullptr) return CKR_GENERAL_ERROR;
    slot->Logoff();
    return CKR_OK;
}

CK_ULONG CP11SessionManager::GetSessionCount(CK_SLOT_ID slotId) const {
    // Ended sessions are left out of the count but not erased: these const methods never change
    // the map.
    const Epoch epoch = SlotEpoch(slotId);
    std::lock_guard<std::mutex> guard(m_mutex);
    CK_ULONG n = 0;
    for (const auto& entry : m_sessions)
        n += entry.second->GetSlotID() == slotId && !epoch.Ended(*entry.second);
    return n;
}

CK_ULONG CP11SessionManager::GetRWSessionCount(CK_SLOT_ID slotId) const {
    const Epoch epoch = SlotEpoch(slotId);
    std::lock_guard<std::mutex> guard(m_mutex);
    CK_ULONG n = 0;
    for (const auto& entry : m_sessions) {
        // Counts only read-write sessions of the slot that have not ended.
        n += entry.second->GetSlotID() == slotId && entry.second->IsReadWrite() &&
             !epoch.Ended(*entry.second);
    }
    return n;
}

bool CP11SessionManager::HasROSession(CK_SLOT_ID slotId) const {
    const Epoch epoch = SlotEpoch(slotId);
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& entry : m_sessions) {
        // Returns true at the first read-only, unended session of the slot.
        if (entry.second->GetSlotID() == slotId && !entry.second->IsReadWrite() &&
            !epoch.Ended(*entry.second))
            return true;
    }
    return false;
}
