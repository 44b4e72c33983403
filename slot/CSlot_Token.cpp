// Token-wide operations of a slot: token initialisation, low-level initialisation and the raw
// command pass-through.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "slot/CSlot.h"
#include "store/CBuddyStore.h"
#include "store/StoreLayout.h"
#include "token/CTokenBase.h"

CK_RV CSlot::PKIInitToken(const CK_BYTE* pin, CK_ULONG pinLength, const CK_BYTE* label, CK_ULONG sessionCount) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    if (sessionCount != 0) return CKR_SESSION_EXISTS;
    char text[33] = {};
    if (label != nullptr) std::memcpy(text, label, 32);
    CK_RV rv = store->WriteTokenInfo(pin, pinLength, text);
    if (rv != CKR_OK) return rv;
    DeleteObjects();
    Logoff();
    HM_LOG_INFO("PKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    m_bNotUsable = false;
    return CKR_OK;
}

CK_RV CSlot::LowLevelPKIInitToken(const LowLevelInitParams* params, CK_ULONG sessionCount) {
    MessageLoggerFuncInOut trace("CSlotLowLevelPKIInitToken");
    if (m_pToken == nullptr || !m_bTokenPresent) return CKR_TOKEN_NOT_PRESENT;
    if (sessionCount != 0) return CKR_SESSION_EXISTS;
    if (params == nullptr) return CKR_ARGUMENTS_BAD;
    const unsigned version = (params->version[0] << 8) | params->version[1];
    if (version < 0x0100) return CKR_ARGUMENTS_BAD;
    LowLevelInitParams local;
    std::memcpy(&local, params, sizeof(local));
    if (version == 0x0100) {
        local.version[0] = local.version[1] = 1;
        std::memset(reinterpret_cast<CK_BYTE*>(&local) + 54, 0, 9);
        local.storeType = 0;
    }
    CK_RV rv = LowLevelInitWithStore(params, &local);
    SecureWipe(&local, sizeof(local));
    if (rv != CKR_OK) {
        // A refused store type may have cost the slot its store: the token still holds its
        // objects, so the slot attaches them again instead of waiting for a re-plug.
        if (!m_store && MakeStore()) {
            const CK_RV attached = m_store->RefreshPublicArea();
            if (attached != CKR_OK)
                HM_LOG_ERROR("re-attaching the store failed. 0x%08X", static_cast<unsigned>(attached));
        }
        return rv;
    }
    DeleteObjects();
    Logoff();
    HM_LOG_INFO("LowLevelPKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    ResetTimeout();
    return CKR_OK;
}

// The store steps of a low-level initialisation and the store's attach with `local`.
CK_RV CSlot::LowLevelInitWithStore(const LowLevelInitParams* params, LowLevelInitParams* local) {
    CK_ULONG requested = local->storeType;
    if (m_store && requested != 0) {
        const CK_ULONG own = m_store->GetStoreType();
        if (own != requested && own != (requested & 0xFFFF0000UL)) {
            m_store->ClearSegments();
            m_store.reset();
        }
    }
    if (!m_store && m_bNotUsable) {
        if ((requested & 0xFFFF0000UL) != 0x20000) return CKR_ARGUMENTS_BAD;
        m_store = std::make_unique<CBuddyStore>(m_pToken, this, true);
        WireKeyIndexSource();
    }
    if (!m_store) return CKR_HOST_MEMORY;
    if (!(params->version[0] == 1 && params->version[1] == 1)) {
        CK_RV post = m_pToken->PostInitToken();
        if (post == 5 || post == 9) return CKR_ARGUMENTS_BAD;
        if (requested != 0 && requested != m_store->GetStoreType() && m_store->GetStoreType() != 0)
            return CKR_ARGUMENTS_BAD;
    }
    // Type 0 keeps the present store's type; the block carries it, as the token's format step
    // expects a store type in it.
    if (requested == 0) local->storeType = m_store->GetStoreType();
    return m_store->Attach(local);
}

CK_RV CSlot::TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                          CK_ULONG* responseLength, CK_ULONG mode, const CK_BYTE* key, CK_BYTE keyLength) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->TransmitAPDU(command, commandLength, response, responseLength, mode, key, keyLength);
}
