// The common frame of the function bodies: find the session and its slot (or the slot by id),
// lock the slot for the scope, read the session's state, check templates.
#pragma once

#include <memory>

#include "runtime/pkcs11.h"
#include "session/CP11Session.h"
#include "session/CP11SessionManager.h"
#include "slot/CSlot.h"
#include "slot/CSlotManager.h"
#include "slot/SlotSessionRef.h"

class VZCSP11Env;

namespace p11frame {

bool IsInitialized();
CP11SessionManager* Sessions();
CSlotManager* Slots();

struct SessionTarget {
    CK_SESSION_HANDLE handle = 0;
    std::shared_ptr<CP11Session> session;
    CSlot* slot = nullptr;
    SlotSessionRef Ref() const { return SlotSessionRef{handle, session->IsReadWrite()}; }
};

// CKR_SESSION_HANDLE_INVALID when the session or its slot is missing.
CK_RV FindSession(CK_SESSION_HANDLE hSession, SessionTarget* target);
// CKR_SLOT_ID_INVALID when the slot manager holds no slot of that id.
CK_RV FindSlot(CK_SLOT_ID slotID, CSlot** slot);

// Locks a slot for the scope: Take returns CSlot::Lock's result, the destructor unlocks only
// what was locked.
class SlotScope {
public:
    SlotScope() = default;
    ~SlotScope() {
        if (m_slot != nullptr) m_slot->Unlock();
    }
    SlotScope(const SlotScope&) = delete;
    SlotScope& operator=(const SlotScope&) = delete;
    CK_RV Take(CSlot* slot) {
        CK_RV rv = slot->Lock();
        if (rv == CKR_OK) m_slot = slot;
        return rv;
    }

private:
    CSlot* m_slot = nullptr;
};

// The session's PKCS#11 state as the slot reports it.
CK_RV SessionState(const SessionTarget& target, CK_STATE* state);
inline bool IsPublicState(CK_STATE state) {
    return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}
// A template a body may read: not null unless empty.
inline bool TemplateReadable(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return tmpl != nullptr || count == 0;
}
// The token is there, recognised and has a driver object.
bool TokenUsable(const CSlot* slot);

}  // namespace p11frame
