#include "slot/PromptPinVerifier.h"

#include <chrono>
#include <thread>

#include "runtime/MessageLogger.h"
#include "slot/CSlot.h"
#include "slot/SlotLockHolder.h"
#include "slot/SlotHost.h"
#include "token/CPromptAppLauncher.h"
#include "token/CTokenBase.h"
#include "token/PinInfoRecord.h"

namespace {

using Launcher = CPromptAppLauncher;

// A slot that could not be brought up to date is given this long before the next prompt.
constexpr std::chrono::seconds kUpdatePause(3);

// Login results the app shows as a state word of their own, and what the check answers then.
struct PinRefusal {
    CK_RV login;
    uint32_t state;
    CK_RV answer;
};
constexpr PinRefusal kRefusals[] = {
    {CKR_PIN_INVALID, Launcher::kStatePinInvalid, CKR_PIN_INCORRECT},
    {CKR_PIN_LEN_RANGE, Launcher::kStatePinLength, CKR_PIN_INCORRECT},
    {CKR_PIN_LOCKED, Launcher::kStatePinLocked, CKR_PIN_LOCKED},
};

// After a wrong PIN: the tries the token has left, or why there are none to show.
uint32_t TriesLeft(CTokenBase* token) {
    PinInfoRecord info{};
    const CK_RV query = token != nullptr ? token->GetPinInfo(&info) : CKR_TOKEN_NOT_PRESENT;
    if (query == CKR_OK && info.bUserPinCurCounter != 0) return info.bUserPinCurCounter;
    return query == CKR_OK ? Launcher::kStatePinLocked : Launcher::kStateTokenFailed;
}

// Under the slot lock. *updateFailed: the slot could not be brought up to date afterwards.
CK_RV LoginOnSlot(CSlot* slot, const CK_BYTE* pin, CK_ULONG length, uint32_t* state,
                  bool* updateFailed) {
    const CK_RV rv = slot->LoginToToken(CKU_USER, pin, length);
    if (rv == CKR_PIN_INCORRECT) {
        *state = TriesLeft(slot->GetToken());
        return rv;
    }
    for (const PinRefusal& refusal : kRefusals) {
        if (rv == refusal.login) {
            *state = refusal.state;
            return refusal.answer;
        }
    }
    // Any other failure is the token's, and is reported as such: never as a verified PIN.
    if (rv != CKR_OK) *state = Launcher::kStateTokenFailed;
    *updateFailed = slot->CheckUpdate() != CKR_OK;
    return rv;
}

}  // namespace

namespace PromptPinVerifier {

CK_RV Verify(const SlotHost* host, CK_SLOT_ID slotId, const CK_BYTE* pin, CK_ULONG length, uint32_t* state) {
    *state = Launcher::kStateTokenFailed;
    CSlot* slot = host != nullptr ? host->GetSlot(slotId) : nullptr;
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    bool updateFailed = false;
    CK_RV rv;
    {
        const CK_RV locked = slot->Lock();
        if (locked != CKR_OK) return locked;
        SlotLockHolder lock(slot);
        rv = LoginOnSlot(slot, pin, length, state, &updateFailed);
    }
    if (updateFailed) {
        HM_LOG_ERROR("pSlot->CheckUpdata error");
        std::this_thread::sleep_for(kUpdatePause);
    }
    return rv;
}

void InstallOn(CTokenBase* token, const SlotHost* host) {
    token->SetPromptPinVerifier([host](CK_SLOT_ID slotId, const CK_BYTE* pin, CK_ULONG length,
                                       uint32_t* state) { return Verify(host, slotId, pin, length, state); });
}

}  // namespace PromptPinVerifier
