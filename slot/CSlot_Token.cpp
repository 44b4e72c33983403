// Token-wide operations of a slot: token initialisation, low-level initialisation and the raw
// command pass-through.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"
#include "store/StoreLayout.h"
#include "token/CTokenBase.h"

// Refused while any session exists. A non-null label must point to 32 bytes, which are copied into
// a zeroed 33-byte buffer so the text is always terminated; a null label gives an empty text. Once
// the store has written the token info, all objects are dropped, the slot logs off and is marked
// usable.
CK_RV CSlot::PKIInitToken(const CK_BYTE* pin, CK_ULONG pinLength, const CK_BYTE* label, CK_ULONG sessionCount) {
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    if (sessionCount != 0) return CKR_SESSION_EXISTS;
    char text[33] = {};
    if (label != nullptr) std::memcpy(text, label, 32);
    CK_RV rv = store->WriteTokenInfo(pin, pinLength, text);
    if (rv != CKR_OK) return rv;
    m_objects.DeleteAll();
    Logoff();
    HM_LOG_INFO("PKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    m_bNotUsable = false;
    return CKR_OK;
}

CK_RV CSlot::LowLevelPKIInitToken(const LowLevelInitParams* params, CK_ULONG sessionCount) {
    MessageLoggerFuncInOut trace("CSlotLowLevelPKIInitToken");
    if (m_token.Token() == nullptr || !m_bTokenPresent) return CKR_TOKEN_NOT_PRESENT;
    if (sessionCount != 0) return CKR_SESSION_EXISTS;
    if (params == nullptr) return CKR_ARGUMENTS_BAD;
    // The two version bytes form a big-endian number, so bytes 1 and 0 give 0x0100; anything lower
    // is refused.
    const unsigned version = (params->version[0] << 8) | params->version[1];
    if (version < 0x0100) return CKR_ARGUMENTS_BAD;
    LowLevelInitParams local;
    std::memcpy(&local, params, sizeof(local));
    // Only version 1.0 parameters are rewritten, and only in the local copy: the version becomes
    // 1.1, a byte range is zeroed and storeType is set to 0. Both the caller's params and the copy
    // go to LowLevelInitWithStore.
    if (version == 0x0100) {
        local.version[0] = local.version[1] = 1;
        std::memset(reinterpret_cast<CK_BYTE*>(&local) + 54, 0, 9);
        local.storeType = 0;
    }
    CK_RV rv = m_token.LowLevelInitWithStore(params, &local, m_bNotUsable);
    // The copy is wiped whether or not the initialisation succeeded.
    SecureWipe(&local, sizeof(local));
    if (rv != CKR_OK) {
        // A refused store type may have cost the slot its store: the token still holds its
        // objects, so the slot attaches them again instead of waiting for a re-plug.
        if (m_token.OwnedStore() == nullptr && m_token.MakeStore(m_bFirstProcess)) {
            const CK_RV attached = m_token.OwnedStore()->RefreshPublicArea();
            if (attached != CKR_OK)
                HM_LOG_ERROR("re-attaching the store failed. 0x%08X", static_cast<unsigned>(attached));
        }
        return rv;
    }
    // On success the objects are dropped, the slot logs off and the idle timeout restarts.
    m_objects.DeleteAll();
    Logoff();
    HM_LOG_INFO("LowLevelPKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    ResetTimeout();
    return CKR_OK;
}

CK_RV CSlot::TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                          CK_ULONG* responseLength, CK_ULONG mode, const CK_BYTE* key, CK_BYTE keyLength) {
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // Passes the command through unchanged, or answers CKR_TOKEN_NOT_PRESENT without a token.
    return m_token.Token()->TransmitAPDU(command, commandLength, response, responseLength, mode, key, keyLength);
}
