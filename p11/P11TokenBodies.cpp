// Bodies of C_InitToken, C_InitPIN and C_SetPIN: the PIN work goes to the token, the PIN flags
// of the stored token information follow the result, other processes hear of it by slot event.
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/ModuleConfig.h"
#include "slot/SlotEvent.h"
#include "slot/SlotEventGuard.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

using namespace p11frame;

namespace {

// The user PIN's status flags, which are cleared, or copied from the token, as one group.
constexpr CK_FLAGS kUserPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                   CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
constexpr CK_FLAGS kSOPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED |
                                 CKF_SO_PIN_TO_BE_CHANGED;

// Both bounds are inclusive. With a minimum of 4 and a maximum of 16, lengths 4 and 16 pass, while
// 3 and 17 fail.
bool InRange(CK_ULONG length, uint32_t low, uint32_t high) {
    return length >= low && length <= high;
}

void BroadcastPinChanged(CK_SLOT_ID slotId) {
    // The event carries no data beyond the slot and its kind.
    SlotEventGuard::Send(slotId, VZ_EVENT_PIN_CHANGED, 0, "", "", 0);
}

// C_SetPIN once the slot is locked: the change by the session's login kind, then the flags.
CK_RV ChangePinOfState(CSlot* slot, CK_STATE state, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                       CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    const ModuleConfig& config = GetModuleConfig();
    CK_USER_TYPE kind;
    // The kind of PIN follows the session state. SO sessions change the SO PIN, while read-write
    // user and read-write public sessions change the user PIN. Any read-only state gets
    // CKR_SESSION_READ_ONLY before the token is asked.
    if (state == CKS_RW_SO_FUNCTIONS) {
        if (!InRange(ulOldLen, config.soPinMinLen, config.soPinMaxLen) ||
            !InRange(ulNewLen, config.soPinMinLen, config.soPinMaxLen)) {
            // Both the old and the new length must lie in the SO range before the token is called.
            return CKR_PIN_LEN_RANGE;
        }
        kind = CKU_SO;
    } else if (state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_PUBLIC_SESSION) {
        if (!InRange(ulOldLen, config.userPinMinLen, config.userPinMaxLen) ||
            !InRange(ulNewLen, config.userPinMinLen, config.userPinMaxLen)) {
            return CKR_PIN_LEN_RANGE;
        }
        kind = CKU_USER;
    } else {
        return CKR_SESSION_READ_ONLY;
    }
    CTokenBase* token = slot->GetToken();
    CK_TOKEN_INFO info{};
    // The stored flags are read before the change, and they are the base of whatever is stored
    // afterwards.
    slot->GetStore()->GetTokenInfo(&info);
    CK_RV rv = token->ChangePIN(kind, pOldPin, ulOldLen, pNewPin, ulNewLen, nullptr);
    CK_FLAGS tokenFlags = token->GetTokenFlags();
    if (rv != CKR_OK) {
        // On failure the token's current PIN flags (count low, final try, locked) are ORed onto
        // the stored flags and never cleared. The slot is then logged off before the error
        // returns.
        slot->GetStore()->SetLoginInfo(info.flags | (tokenFlags & (kUserPinFlags | kSOPinFlags)));
        slot->Logoff();
        return rv;
    }
    // Other processes hear of the change only when it succeeded.
    BroadcastPinChanged(slot->GetSlotId());
    // Success clears only the changed kind's PIN flags. For example, a user change drops
    // CKF_USER_PIN_TO_BE_CHANGED but keeps every SO flag.
    CK_FLAGS flags = info.flags & ~(kind == CKU_SO ? kSOPinFlags : kUserPinFlags);
    flags |= CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
    if (kind == CKU_USER) flags |= CKF_USER_PIN_INITIALIZED;
    return slot->GetStore()->SetLoginInfo(flags);
}

}  // namespace

namespace p11body {

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel) {
    if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    SlotFrame frame;
    // No steps are passed to Enter, unlike the other bodies, which pass kNeedsInit.
    CK_RV rv = frame.Enter(slotID);
    if (rv != CKR_OK) return rv;
    CK_RV result = CKR_GENERAL_ERROR;
    // The guard holds result's address. It starts as CKR_GENERAL_ERROR and takes PKIInitToken's
    // answer before the return.
    SlotEventGuard guard(slotID, VZ_EVENT_TOKEN_INIT_BEGIN, 0, &result, VZ_EVENT_TOKEN_INIT_END, 0,
                         VZ_EVENT_TOKEN_INIT_ERR, 0, "", "", 0);
    result = frame.slot->PKIInitToken(pPin, ulPinLen, pLabel, Sessions()->GetSessionCount(slotID));
    return result;
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // A null PIN is allowed with length 0. A null PIN with a length is not.
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kReadState);
    if (rv != CKR_OK) return rv;
    CSlot* slot = frame.target.slot;
    if (!slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    // The update's result is ignored. The store is read even when the update fails.
    slot->CheckUpdate();
    CStoreBase* store = slot->GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // Only an SO session may set the user PIN.
    if (frame.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    rv = slot->GetToken()->ReloadUserPin(slot->GetPinArea(), pPin, ulPinLen);
    if (rv != CKR_OK) return rv;
    CK_TOKEN_INFO info{};
    store->GetTokenInfo(&info);
    // After a reload, every user PIN flag is cleared, and the new PIN is marked as to be changed.
    CK_FLAGS flags = (info.flags & ~kUserPinFlags) | CKF_USER_PIN_TO_BE_CHANGED;
    rv = store->SetLoginInfo(flags);
    // The event goes out whenever the reload succeeded, even if storing the flags failed.
    BroadcastPinChanged(slot->GetSlotId());
    return rv;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kReadState);
    if (rv != CKR_OK) return rv;
    CSlot* slot = frame.target.slot;
    slot->CheckUpdate();
    // The token is taken through the session, and the store must exist before ChangePinOfState
    // dereferences it.
    if (frame.target.session->GetToken(*slot) == nullptr || slot->GetStore() == nullptr) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    return ChangePinOfState(slot, frame.state, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

}  // namespace p11body
