// Bodies of the slot, token information, mechanism, slot event and random functions.
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/MessageLogger.h"
#include "slot/CSlotManager.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

using namespace p11frame;

namespace {

// These checks run before the initialisation check, so bad arguments give CKR_ARGUMENTS_BAD before
// C_Initialize.
CK_RV CheckWaitArgs(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    if (pReserved != nullptr || pSlot == nullptr) return CKR_ARGUMENTS_BAD;
    // The flags must be exactly 0 or CKF_DONT_BLOCK. For example, CKF_DONT_BLOCK together with any
    // other bit is refused.
    if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

// The frame of the mechanism bodies: the slot locked, its token usable. They read the table of
// mechanisms this process's driver holds.
template <typename Work>
CK_RV WithTokenOfSlot(CK_SLOT_ID slotID, Work work) {
    SlotFrame frame;
    CK_RV rv = frame.Enter(slotID, kNeedsInit | kViewOnly);
    if (rv != CKR_OK) return rv;
    // An unusable token gives CKR_TOKEN_NOT_PRESENT, and the work is then never called.
    if (!frame.slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    return work(frame.slot->GetToken());
}

}  // namespace

namespace p11body {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (!IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The slot manager takes the shared slot-table lock for the listing.
    return Slots()->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    SlotFrame frame;
    // kSlotOnly: slot information needs no token, unlike the token bodies.
    CK_RV rv = frame.Enter(slotID, kNeedsInit | kSlotOnly);
    if (rv != CKR_OK) return rv;
    return frame.slot->GetInfo(pInfo);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    SlotFrame frame;
    CK_RV rv = frame.Enter(slotID, kNeedsInit);
    if (rv != CKR_OK) return rv;
    CSlot* slot = frame.slot;
    // The slot chooses the code when there is no token object or no token present.
    if (slot->GetToken() == nullptr || !slot->IsTokenPresent()) return slot->NoTokenResult();
    if (!slot->IsTokenRecognized() || !slot->IsTokenValid()) return CKR_TOKEN_NOT_RECOGNIZED;
    // The update runs after the presence checks and before the store is read. Its error is
    // returned as is.
    rv = slot->CheckUpdate();
    if (rv != CKR_OK) return rv;
    if (slot->GetStore() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    return slot->GetStore()->GetTokenInfo(pInfo);
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    HM_LOG_INFO("flags = %d", static_cast<int>(flags));
    CK_RV rv = CheckWaitArgs(flags, pSlot, pReserved);
    if (rv != CKR_OK) return rv;
    if (!IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The wait lasts until a token comes or goes: the call's records go out before it.
    if ((flags & CKF_DONT_BLOCK) == 0) MessageLogger::WriteHeldRecords();
    return Slots()->WaitForSlotEvent(flags, pSlot);
}

CK_RV E_WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                           CK_ULONG_PTR pParam, CK_VOID_PTR pReserved) {
    CK_RV rv = CheckWaitArgs(flags, pSlot, pReserved);
    if (rv != CKR_OK) return rv;
    if (!IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // As in C_WaitForSlotEvent, held records are written only when the call may block.
    if ((flags & CKF_DONT_BLOCK) == 0) MessageLogger::WriteHeldRecords();
    return Slots()->WaitForSlotEventEx(flags, pSlot, pEvent, pParam, pReserved);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    // Only pulCount is checked. A null pMechanismList passes through to the token unchanged.
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // The lambda captures by reference and runs inside WithTokenOfSlot while its frame is still
    // held.
    return WithTokenOfSlot(slotID, [&](CTokenBase* token) {
        return token->GetMechanismList(pMechanismList, pulCount);
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return WithTokenOfSlot(
        slotID, [&](CTokenBase* token) { return token->GetMechanismInfo(type, pInfo); });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    // A zero length is refused as bad arguments, not answered with CKR_OK.
    if (RandomData == nullptr || ulRandomLen == 0) return CKR_ARGUMENTS_BAD;
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    CSlot* slot = frame.target.slot;
    // An unusable token gives CKR_GENERAL_ERROR here, unlike the mechanism bodies, which return
    // CKR_TOKEN_NOT_PRESENT.
    if (!slot->IsTokenUsable()) return CKR_GENERAL_ERROR;
    return slot->GetToken()->GenerateRandom(RandomData, ulRandomLen);
}

}  // namespace p11body
