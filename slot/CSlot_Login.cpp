// Login and PIN changes of CSlot, and the steps of its PIN cache that need the token.

#include "runtime/MessageLogger.h"
#include "slot/CSlot.h"
#include "slot/SlotEventGuard.h"
#include "slot/SlotHost.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

namespace {

// The three PIN state bits of each user type; MergePinFlags clears or copies only these and leaves
// every other token flag as it was.
constexpr CK_FLAGS kUserPinBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// CKU_SO selects the SO bits; every other type, context-specific included, selects the user bits.
CK_FLAGS PinBits(CK_USER_TYPE userType) { return userType == CKU_SO ? kSoPinBits : kUserPinBits; }

bool IsUserKind(CK_USER_TYPE userType) {
    return userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC;
}

// The PIN state bits of the user type in the store's token information, after a verification.
CK_RV MergePinFlags(CStoreBase* store, CTokenBase* token, CK_USER_TYPE userType, CK_RV verifyResult) {
    // A passed verification clears the type's three bits. A failed one ORs in the token's current
    // bits, so a bit already set in the store stays set. The store is written only when the flags
    // changed, and the verification result is returned unchanged.
    CK_TOKEN_INFO info{};
    store->GetTokenInfo(&info);
    const CK_FLAGS bits = PinBits(userType);
    CK_FLAGS flags = info.flags;
    if (verifyResult == CKR_OK)
        flags &= ~bits;
    else
        flags |= (token->GetTokenFlags() & bits);  // only this user type's PIN state
    if (flags != info.flags) store->SetLoginInfo(flags);
    return verifyResult;
}

}  // namespace

// SO sets LOGIN_SO and returns without attaching. CKU_USER sets LOGIN_USER, and
// CKU_CONTEXT_SPECIFIC leaves the state as it is, but both attach area 0 and log LOGIN_USER. The
// store is used without a null test, so callers check it first.
CK_RV CSlot::EnterLoginState(CK_USER_TYPE userType) {
    if (userType == CKU_SO) {
        m_login.Set(LOGIN_SO);
        ResetTimeout();
        HM_LOG_INFO("LoginToToken::slot_id=%d,m_LoginState = LOGIN_SO", static_cast<int>(m_slotId));
        return CKR_OK;
    }
    if (userType == CKU_USER) {
        m_login.Set(LOGIN_USER);
        ResetTimeout();
    }
    HM_LOG_INFO("LoginToToken::slot_id=%d,m_LoginState = LOGIN_USER", static_cast<int>(m_slotId));
    const CK_RV rv = GetStore()->AttachArea(0);
    // A user whose private objects could not be read is not logged in.
    if (rv != CKR_OK && userType == CKU_USER) Logoff();
    return rv;
}

CK_RV CSlot::LoginToToken(CK_USER_TYPE userType, const CK_BYTE* pin, CK_ULONG pinLength) {
    if (GetStore() == nullptr || m_token.Token() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // A null PIN is accepted only with length zero, which must still reach the token's minimum
    // length.
    if (pin == nullptr && pinLength != 0) return CKR_ARGUMENTS_BAD;
    CK_TOKEN_INFO info{};
    GetStore()->GetTokenInfo(&info);
    // With ulMinPinLen 4 and ulMaxPinLen 8, lengths 4 to 8 pass, while 3 or 9 give
    // CKR_PIN_LEN_RANGE before the token is asked.
    if (pinLength > info.ulMaxPinLen || pinLength < info.ulMinPinLen) return CKR_PIN_LEN_RANGE;
    if (!IsUserKind(userType) && userType != CKU_SO) return CKR_ARGUMENTS_BAD;
    // The token is always asked with the user type itself: a user PIN never grants SO rights.
    const CK_USER_TYPE tokenType = userType == CKU_SO ? CKU_SO : CKU_USER;
    uint16_t sw = 0;
    CK_RV rv = m_token.Token()->VerifyPIN(true, tokenType, pin, pinLength, &sw);
    // Flags are merged whether or not the PIN was accepted, so a failed try shows in the stored
    // token info.
    MergePinFlags(GetStore(), m_token.Token(), userType, rv);
    if (rv != CKR_OK) return rv;
    return EnterLoginState(userType);
}

CK_RV CSlot::LoginToToken(CK_USER_TYPE userType) {
    if (GetStore() == nullptr || m_token.Token() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // Only a user PIN is ever verified on the prompt path; an SO login needs its PIN.
    if (!IsUserKind(userType)) return CKR_ARGUMENTS_BAD;
    CK_TOKEN_INFO info{};
    GetStore()->GetTokenInfo(&info);
    // No verification happens here: the user PIN state bits are cleared, and the store is written
    // only if one of them was set.
    if (info.flags & kUserPinBits) GetStore()->SetLoginInfo(info.flags & ~kUserPinBits);
    return EnterLoginState(userType);
}

// Both lengths are checked against the token's range before ChangePIN. After a CKU_USER change
// only, the stored flags drop the PIN state and to-be-changed bits and gain login-required,
// user-PIN-initialised and token-initialised. A login with the new PIN then verifies it on the
// token.
CK_RV CSlot::LoginAndChgPin(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLength,
                            const CK_BYTE* newPin, CK_ULONG newLength) {
    if (GetStore() == nullptr || m_token.Token() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info{};
    GetStore()->GetTokenInfo(&info);
    if (userType != CKU_SO && !IsUserKind(userType)) return CKR_ARGUMENTS_BAD;
    auto inRange = [&](CK_ULONG n) { return n >= info.ulMinPinLen && n <= info.ulMaxPinLen; };
    if (!inRange(oldLength) || !inRange(newLength)) return CKR_PIN_LEN_RANGE;
    uint16_t sw = 0;
    CK_RV rv = m_token.Token()->ChangePIN(userType, oldPin, oldLength, newPin, newLength, &sw);
    if (rv != CKR_OK) return rv;
    if (userType == CKU_USER) {
        SlotEventGuard guard(m_slotId, VZ_EVENT_PIN_CHANGED, 0, "", "", 0);
        CK_FLAGS flags = info.flags & ~(kUserPinBits | CKF_USER_PIN_TO_BE_CHANGED);
        GetStore()->SetLoginInfo(flags | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                              CKF_TOKEN_INITIALIZED);
    }
    return LoginToToken(userType, newPin, newLength);
}

bool CSlot::IsPinLenValid(const CK_BYTE*, CK_ULONG length) {
    if (GetStore() == nullptr) return false;
    CK_TOKEN_INFO info{};
    if (GetStore()->GetTokenInfo(&info) != CKR_OK) return false;
    // A zero bound falls back to 4 or 8, so with both bounds zero, lengths 4 to 8 pass. The PIN
    // bytes themselves are not looked at.
    const CK_ULONG lower = info.ulMinPinLen != 0 ? info.ulMinPinLen : 4;
    const CK_ULONG upper = info.ulMaxPinLen != 0 ? info.ulMaxPinLen : 8;
    return lower <= length && length <= upper;
}

CK_RV CSlot::VerifyCachedPin() {
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CK_ULONG length = 0;
    // Verifies the cached PIN as CKU_USER and returns the token's answer; unlike LoginToToken, it
    // merges no flags and changes no login state.
    const SecureBytes plain = m_pinCache.Plain(&length);
    uint16_t sw = 0;
    return m_token.Token()->VerifyPIN(false, CKU_USER, plain.data(), length, &sw);
}

void CSlot::ClearUDesPin() {
    // The host's copy for this slot is cleared when there is a host, and the local cache is wiped
    // either way.
    if (m_host != nullptr) m_host->ClearUserPin(m_slotId);
    m_pinCache.Wipe();
}

CK_RV CSlot::CallIgnoredOp(CK_ULONG value) {
    // Without a token this does nothing and returns CKR_OK; the value is handed on cast to a
    // pointer.
    return m_token.Token() != nullptr ? m_token.Token()->IgnoredOp(reinterpret_cast<void*>(value)) : CKR_OK;
}
