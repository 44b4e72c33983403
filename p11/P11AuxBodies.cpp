// Bodies of the auxiliary function list: token management and slot services that PKCS#11
// lacks. None needs C_Initialize except the extended slot-event wait (with the slot bodies).
#include <cstring>
#include <vector>

#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "slot/SlotEvent.h"
#include "slot/SlotEventGuard.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"
#include "token/PinInfoRecord.h"
#include "token/TokenExtInfo.h"

using namespace p11frame;

namespace {

// The byte count of the one-word answer of E_IsTokenTimeout, asked for by a length query and
// required of the caller's buffer.
constexpr CK_ULONG kTimeoutValueSize = sizeof(CK_ULONG);
// The begin, end and error event codes that E_TokenCommand hands to its SlotEventGuard, as the
// low-level init uses the VZ_EVENT_TOKEN_LOWINIT ones.
constexpr CK_ULONG kTokenCommandBegin = 271;
constexpr CK_ULONG kTokenCommandEnd = 272;
constexpr CK_ULONG kTokenCommandErr = 273;

// The frame of the slot members: slot by id (missingSlot when none), locked for the call.
template <typename Work>
CK_RV WithLockedSlot(CK_SLOT_ID slotID, CK_RV missingSlot, Work work) {
    // Steps are 0 here. The work runs only when Enter answers CKR_OK, and its answer becomes the
    // call's; an Enter failure, such as missingSlot for an unknown id, is returned unchanged.
    SlotFrame frame;
    CK_RV rv = frame.Enter(slotID, 0, missingSlot);
    if (rv != CKR_OK) return rv;
    return work(frame.slot);
}

// As above, with the token present, recognised and its store at hand.
template <typename Work>
CK_RV WithStoreOfSlot(CK_SLOT_ID slotID, Work work) {
    return WithLockedSlot(slotID, CKR_SLOT_ID_INVALID, [&](CSlot* slot) {
        // A token that is absent, unrecognised or without a store answers CKR_TOKEN_NOT_PRESENT
        // before the work sees anything.
        if (!slot->IsTokenUsable() || slot->GetStore() == nullptr) return CKR_TOKEN_NOT_PRESENT;
        return work(slot->GetStore());
    });
}

}  // namespace

namespace p11body {

CK_RV E_LowLevelInitToken(CK_SLOT_ID slotID, LowLevelInitParams* pParam) {
    if (pParam == nullptr) return CKR_ARGUMENTS_BAD;
    // Unlike the other slot members, an unknown slot id answers CKR_TOKEN_NOT_PRESENT here rather
    // than CKR_SLOT_ID_INVALID.
    return WithLockedSlot(slotID, CKR_TOKEN_NOT_PRESENT, [&](CSlot* slot) {
        CK_RV rv = CKR_GENERAL_ERROR;
        // rv starts as CKR_GENERAL_ERROR and the guard holds its address, so the guard can read
        // whatever the init call leaves in rv.
        SlotEventGuard guard(slotID, VZ_EVENT_TOKEN_LOWINIT_BEGIN, 0, &rv,
                             VZ_EVENT_TOKEN_LOWINIT_END, 0, VZ_EVENT_TOKEN_LOWINIT_ERR, 0, "", "", 0);
        // The slot's open-session count goes to the init along with the caller's parameters.
        rv = slot->LowLevelPKIInitToken(pParam, Sessions()->GetSessionCount(slotID));
        return rv;
    });
}

CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_VOID_PTR, CK_ULONG, CK_ULONG, const char* pLabel) {
    if (pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    return WithStoreOfSlot(slotID, [&](CStoreBase* store) { return store->SetTokenLabel(pLabel); });
}

CK_RV E_GetPinInfo(CK_SLOT_ID slotID, PinInfoRecord* pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return WithLockedSlot(slotID, CKR_SLOT_ID_INVALID, [&](CSlot* slot) {
        // Refreshed before the usability test, so the test sees the token's current state;
        // WithStoreOfSlot does no such refresh.
        slot->CheckUpdate();
        if (!slot->IsTokenUsable() || slot->GetStore() == nullptr) return CKR_TOKEN_NOT_PRESENT;
        CK_RV rv = slot->GetToken()->GetPinInfo(pInfo);
        CK_TOKEN_INFO info{};
        // The flags come from the store's token info only when that read succeeds; the answer
        // stays that of the PIN read.
        if (slot->GetStore()->GetTokenInfo(&info) == CKR_OK) pInfo->flags = info.flags;
        return rv;
    });
}

CK_RV E_SetTokenInfoWord(CK_SLOT_ID slotID, CK_ULONG ulValue) {
    // No argument check: the word goes to the store unchanged.
    return WithStoreOfSlot(slotID, [&](CStoreBase* store) { return store->SetTimeout(ulValue); });
}

CK_RV E_GetTokenInfoWord(CK_SLOT_ID slotID, CK_ULONG_PTR pValue) {
    if (pValue == nullptr) return CKR_ARGUMENTS_BAD;
    return WithStoreOfSlot(slotID, [&](CStoreBase* store) { return store->GetTimeout(pValue); });
}

CK_RV E_IsTokenTimeout(CK_SLOT_ID slotID, CK_BYTE selector, CK_ULONG_PTR pValue,
                       CK_ULONG_PTR pulLen) {
    // The selector is only required to be non-zero; nothing else reads it.
    if (selector == 0 || pulLen == nullptr) return CKR_ARGUMENTS_BAD;
    CSlot* slot = Slots()->GetSlot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    // A length query answers before token presence is checked, so it succeeds even with no token.
    if (pValue == nullptr) {
        *pulLen = kTimeoutValueSize;
        return CKR_OK;
    }
    // For example, a *pulLen of 4 where CK_ULONG has 8 bytes gets 8 back with
    // CKR_BUFFER_TOO_SMALL.
    if (*pulLen < kTimeoutValueSize) {
        *pulLen = kTimeoutValueSize;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized()) return CKR_TOKEN_NOT_PRESENT;
    // Without the slot lock: taking it would log an idle user off before the answer.
    // 1 idle past the time-out, 0 not yet, 2 no timer runs.
    *pValue = slot->PeekTokenTimeout();
    return CKR_OK;
}

CK_RV E_TokenCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen) {
    // A null or empty command is refused before the slot is looked up.
    if (pData == nullptr || ulLen == 0) return CKR_ARGUMENTS_BAD;
    return WithLockedSlot(slotID, CKR_SLOT_ID_INVALID, [&](CSlot* slot) {
        // Only a token object is required here, not a recognised or usable token.
        if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
        CK_RV rv = CKR_GENERAL_ERROR;
        SlotEventGuard guard(slotID, kTokenCommandBegin, 0, &rv, kTokenCommandEnd, 0,
                             kTokenCommandErr, 0, "", "", 0);
        rv = slot->GetToken()->WriteTokenParam(pData, ulLen);
        return rv;
    });
}

CK_RV E_GetTokenDeviceInfo(CK_SLOT_ID slotID, TokenExtInfo* pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return WithLockedSlot(slotID, CKR_SLOT_ID_INVALID, [&](CSlot* slot) {
        if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
        // Zeroed first, so any field the token leaves unset reads as zero.
        std::memset(pInfo, 0, sizeof(*pInfo));
        return slot->GetToken()->GetTokenExtInfo(pInfo);
    });
}

CK_RV E_LockSlot(CK_SLOT_ID slotID) {
    CSlot* slot = Slots()->GetSlot(slotID);
    // As in E_UnlockSlot, an unknown slot answers CKR_TOKEN_NOT_PRESENT.
    if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // Held past the return on purpose: E_UnlockSlot ends it, on the same thread.
    return slot->Lock();
}

CK_RV E_TokenExtCall(CK_SLOT_ID slotID, CK_ULONG a1, CK_ULONG a2, CK_ULONG a3, CK_ULONG a4,
                     CK_ULONG a5, CK_ULONG a6, CK_ULONG a7) {
    return WithLockedSlot(slotID, CKR_TOKEN_NOT_PRESENT, [&](CSlot* slot) {
        // The seven words are reinterpreted for TransmitAPDU: a1, a3, a4 and a6 as addresses, a2
        // and a5 as counts, and a7 cut to one byte.
        return slot->TransmitAPDU(reinterpret_cast<const CK_BYTE*>(a1), a2,
                                  reinterpret_cast<CK_BYTE*>(a3), reinterpret_cast<CK_ULONG*>(a4),
                                  a5, reinterpret_cast<const CK_BYTE*>(a6),
                                  static_cast<CK_BYTE>(a7));
    });
}

CK_RV E_UnlockSlot(CK_SLOT_ID slotID) {
    CSlot* slot = Slots()->GetSlot(slotID);
    if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // Unlock gives no answer, so any known slot yields CKR_OK.
    slot->Unlock();
    return CKR_OK;
}

CK_RV E_GetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount) {
    if (pCount == nullptr) return CKR_ARGUMENTS_BAD;
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession);
    if (rv != CKR_OK) return rv;
    // The session gives its token on the slot the frame found; a session with no token answers
    // CKR_TOKEN_NOT_PRESENT.
    CTokenBase* token = frame.target.session->GetToken(*frame.target.slot);
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // The count for userType is written to pCount by the token.
    return token->cmdTokenControl(userType, pCount);
}

}  // namespace p11body
