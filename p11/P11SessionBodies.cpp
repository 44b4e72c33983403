// Bodies of the session functions: open, close, close all, session information and logout.
// C_Login has its own file.
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/MessageLogger.h"
#include "store/CStoreBase.h"

using namespace p11frame;

namespace p11body {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    // CKF_SERIAL_SESSION is required, and both argument checks run before Enter, so a bad call
    // gets CKR_ARGUMENTS_BAD even before C_Initialize.
    if ((flags & CKF_SERIAL_SESSION) == 0 || phSession == nullptr) return CKR_ARGUMENTS_BAD;
    SlotFrame frame;
    CK_RV rv = frame.Enter(slotID, kNeedsInit | kCheckUpdate | kViewOnly);
    if (rv != CKR_OK) return rv;
    CSlot* slot = frame.slot;
    if (!slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (!slot->IsTokenRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
    if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (slot->GetStore() == nullptr || !slot->GetStore()->IsAttached()) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    // While the slot is logged in as security officer, a read-only session cannot be opened if the
    // slot already has any read-write session.
    if (slot->IsSO() && (flags & CKF_RW_SESSION) == 0 &&
        Sessions()->GetRWSessionCount(slotID) != 0) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    return Sessions()->CreateSession(slotID, flags, phSession);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    // Only initialisation is checked here. The session table judges the handle.
    if (!IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return Sessions()->CloseSession(hSession);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    SlotFrame frame;
    CK_RV rv = frame.Enter(slotID, kNeedsInit);
    if (rv != CKR_OK) return rv;
    return Sessions()->CloseAllSessions(slotID);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // No frame and no initialisation step: the answer comes from the session table alone.
    std::shared_ptr<CP11Session> session = Sessions()->GetSession(hSession);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    return session->GetSessionInfo(pInfo);
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kReadState);
    if (rv != CKR_OK) {
        // Enter can find the session but not its slot, and only that failure is logged.
        if (frame.target.session && frame.target.slot == nullptr) HM_LOG_ERROR("Slot id is wrong");
        return rv;
    }
    if (IsPublicState(frame.state)) return CKR_USER_NOT_LOGGED_IN;
    // Logoff acts on the slot, not only on this session.
    frame.target.slot->Logoff();
    return CKR_OK;
}

}  // namespace p11body
