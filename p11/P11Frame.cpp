#include "p11/P11Frame.h"

#include "p11/VZCSP11Env.h"

namespace p11frame {

bool IsInitialized() { return VZCSP11Env::GetInstance()->GetP11Env()->IsInitialized(); }

CP11SessionManager* Sessions() { return VZCSP11Env::GetInstance()->GetSessionManager(); }

CSlotManager* Slots() { return VZCSP11Env::GetInstance()->GetSlotManager(); }

CK_RV FindSession(CK_SESSION_HANDLE hSession, SessionTarget* target) {
    target->handle = hSession;
    target->session = Sessions()->GetSession(hSession);
    if (!target->session) return CKR_SESSION_HANDLE_INVALID;
    target->slot = Slots()->GetSlot(target->session->GetSlotID());
    return target->slot == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
}

CK_RV FindSlot(CK_SLOT_ID slotID, CSlot** slot) {
    *slot = Slots()->GetSlot(slotID);
    return *slot == nullptr ? CKR_SLOT_ID_INVALID : CKR_OK;
}

CK_RV SessionState(const SessionTarget& target, CK_STATE* state) {
    CK_SESSION_INFO info{};
    CK_RV rv = target.slot->GetSessionState(target.Ref(), &info);
    *state = info.state;
    return rv;
}

bool TokenUsable(const CSlot* slot) {
    return slot->IsTokenPresent() && slot->IsTokenRecognized() && slot->GetToken() != nullptr;
}

}  // namespace p11frame
