// Every session of the process. The map holds shared records under the manager's own mutex, so
// a session closed by one thread while another is still inside a call on it stays alive until
// that call returns. Handles come from a process-wide counter XOR 0x3C82CF69: never 0, never
// reused, no address handed out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/pkcs11.h"
#include "session/CP11Session.h"

class CSlot;
class CSlotManager;

class CP11SessionManager {
public:
    explicit CP11SessionManager(CSlotManager* slots);
    virtual ~CP11SessionManager();
    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;

    CK_RV Initialize() { return CKR_OK; }
    CK_RV CreateSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle);
    // Null for an unknown handle (the caller answers CKR_SESSION_HANDLE_INVALID), and for a
    // session whose token has left since it opened (CSlot::TokenEpoch): the token's leaving
    // ended it, and it is dropped here. The counts below leave such sessions out.
    // With `slot`, also the session's slot (null when it is gone), looked up once here.
    std::shared_ptr<CP11Session> GetSession(CK_SESSION_HANDLE handle, CSlot** slot = nullptr);
    // Closing the slot's last session logs the slot off.
    CK_RV CloseSession(CK_SESSION_HANDLE handle);
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    CK_ULONG GetSessionCount(CK_SLOT_ID slotId) const;
    CK_ULONG GetRWSessionCount(CK_SLOT_ID slotId) const;
    bool HasROSession(CK_SLOT_ID slotId) const;

    CSlotManager* GetSlotManager() const { return m_slots; }

    static constexpr CK_ULONG kHandleMask = 0x3C82CF69UL;

private:
    // A slot's token epoch, when the slot is known.
    struct Epoch {
        bool known = false;
        uint64_t value = 0;
        // The session opened under another token of the slot.
        bool Ended(const CP11Session& session) const;
    };
    Epoch SlotEpoch(CK_SLOT_ID slotId, CSlot** found = nullptr) const;
    // Under the mutex: forgets the slot's sessions that ended with their token.
    void DropEnded(CK_SLOT_ID slotId, const Epoch& epoch);
    CK_RV LogoffSlot(CK_SLOT_ID slotId);

    CSlotManager* m_slots;
    mutable std::mutex m_mutex;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<CP11Session>> m_sessions;
};
