// C_Login: the state checks by user type, the login on the token, and the prompt path: a user
// (or context-specific) login with a null PIN, or with the configured 11-byte prompt value,
// has the user enter the PIN in the PIN dialog. A security-officer login never takes the
// prompt path: its PIN always goes to the token.
#include <string.h>

#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "runtime/SecureBytes.h"
#include "slot/SlotEvent.h"
#include "slot/SlotEventGuard.h"
#include "store/CStoreBase.h"
#include "token/CPromptUI.h"
#include "token/CTokenBase.h"

using namespace p11frame;

namespace {

constexpr CK_ULONG kPinParamSize = 16;

bool EqualInConstantTime(const CK_BYTE* a, const CK_BYTE* b, size_t length) {
    CK_BYTE diff = 0;
    for (size_t i = 0; i < length; ++i) diff |= static_cast<CK_BYTE>(a[i] ^ b[i]);
    return diff == 0;
}

bool IsPromptRequest(CK_USER_TYPE userType, const CK_BYTE* pin, CK_ULONG length) {
    if (userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) return false;
    if (pin == nullptr) return true;
    const auto& value = GetModuleConfig().loginPromptValue;
    return length == sizeof(value) && EqualInConstantTime(pin, value, sizeof(value));
}

// Step by user type before the lock; CKR_OK with *done set ends the login there.
CK_RV CheckUserType(const SessionTarget& target, CK_USER_TYPE userType, CK_STATE state,
                    bool* done) {
    *done = false;
    switch (userType) {
        case CKU_SO:
            if (Sessions()->HasROSession(target.session->GetSlotID())) {
                return CKR_SESSION_READ_ONLY_EXISTS;
            }
            if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
            if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) {
                return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            }
            return CKR_OK;
        case CKU_USER:
            if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) {
                return CKR_USER_ALREADY_LOGGED_IN;
            }
            HM_LOG_INFO("4================ ================");
            return CKR_OK;
        case CKU_CONTEXT_SPECIFIC: {
            if (!target.session->IsCryptoOperationActive()) return CKR_OPERATION_NOT_INITIALIZED;
            CP11ObjBase* key = target.session->GetOperationKey(*target.slot);
            if (key != nullptr && !key->IsPrivate()) {
                target.session->SetContextLogin();
                *done = true;
            }
            return CKR_OK;
        }
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV LoginThroughDialog(CSlot* slot, CTokenBase* token) {
    CPromptUI prompt(slot->GetSlotId(), token);
    CK_RV rv = prompt.verifyUserPin(GetModuleConfig().dialogLanguageId);
    if (rv != CKR_OK) return rv;
    return slot->LoginToToken(CKU_USER);
}

// The token refused the PIN itself: its login state may have changed for every process.
bool TokenRefusedPin(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_EXPIRED;
}

CK_RV LoginWithPin(CSlot* slot, CK_USER_TYPE userType, const CK_BYTE* pin, CK_ULONG length) {
    HM_LOG_INFO("-------------LoginToToken---------------");
    CK_RV rv = slot->LoginToToken(userType, pin, length);
    // Other processes log off on these events. A device or transport failure says nothing
    // about the PIN, so it leaves them logged in.
    if (rv == CKR_PIN_LOCKED) {
        SlotEventGuard::Send(slot->GetSlotId(), VZ_EVENT_PIN_BLOCKED, 0, "", "", 0);
    } else if (TokenRefusedPin(rv)) {
        SlotEventGuard::Send(slot->GetSlotId(), kSlotEventCode9, 0, "", "", 0);
    }
    return rv;
}

// Loads the private objects. The token failing to deliver them fails the login; one stored
// block the store could not make an object of is skipped and logged, as it always is, and
// leaves the others usable.
CK_RV CheckUpdateAfterLogin(CSlot* slot) {
    const CK_RV rv = slot->CheckUpdate();
    switch (rv) {
        case CKR_DEVICE_ERROR:
        case CKR_DEVICE_MEMORY:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_HOST_MEMORY:
        case CKR_CANT_LOCK:
            return rv;
        default:
            return CKR_OK;
    }
}

// After the login: the token's PIN parameter block, cached encrypted in the slot, and the
// private objects loaded. A failure of either is the login's failure (the caller logs off).
CK_RV CachePinParam(const SessionTarget& target, CK_USER_TYPE userType, CTokenBase* token) {
    SecureArray<kPinParamSize> param;
    memset(param.data(), 0xFF, param.size());
    CK_RV rv = token->GetTokenParam(param.data());
    if (rv == CKR_OK) {
        if (userType == CKU_CONTEXT_SPECIFIC) target.session->SetContextLogin();
        if (userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC) {
            SecureArray<kPinParamSize> cipher;
            CK_ULONG cipherLength = cipher.size();
            if (target.slot->EncryptUDesPin(param.data(), param.size(), cipher.data(),
                                            &cipherLength) == CKR_OK) {
                target.slot->SetUDesPin(cipher.data(), cipherLength);
            }
            rv = CheckUpdateAfterLogin(target.slot);
        }
    }
    return rv;
}

}  // namespace

namespace p11body {

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
    SessionTarget target;
    CK_RV rv = FindSession(hSession, &target);
    if (rv != CKR_OK) return rv;
    CTokenBase* token = target.session->GetToken(*target.slot);
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    HM_LOG_INFO("1================ ================");
    CK_STATE state;
    rv = SessionState(target, &state);
    if (rv != CKR_OK) return rv;
    HM_LOG_INFO("2================ ================");
    bool done = false;
    rv = CheckUserType(target, userType, state, &done);
    if (rv != CKR_OK || done) return rv;
    const bool prompt = IsPromptRequest(userType, pPin, ulPinLen);
    if (!prompt && pPin == nullptr) return CKR_ARGUMENTS_BAD;
    HM_LOG_INFO("5================ ================");
    SlotScope lock;
    rv = lock.Take(target.slot);
    if (rv != CKR_OK) return rv;
    // The token information asks the token for its PIN counters: only under the slot lock,
    // which holds the token for this process.
    CK_TOKEN_INFO info{};
    if (target.slot->GetStore() != nullptr) target.slot->GetStore()->GetTokenInfo(&info);
    if (info.flags & CKF_USER_PIN_TO_BE_CHANGED) {
        HM_LOG_INFO("================ default PIN ================");
    }
    HM_LOG_INFO("6================ ================");
    rv = prompt ? LoginThroughDialog(target.slot, token)
                : LoginWithPin(target.slot, userType, pPin, ulPinLen);
    if (rv != CKR_OK) return rv;
    rv = CachePinParam(target, userType, token);
    // The state the caller sees matches the answer: a login that could not finish is none. A
    // context-specific login changed no login state.
    if (rv != CKR_OK && userType != CKU_CONTEXT_SPECIFIC) target.slot->Logoff();
    return rv;
}

}  // namespace p11body
