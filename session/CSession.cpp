#include "session/CSession.h"

#include "object/CKeyObject.h"
#include "crypto/CDigestObj.h"
#include "session/SessionCipherState.h"
#include "slot/CSlot.h"
#include "slot/CSlotManager.h"

CSession::CSession(CK_SLOT_ID slotId, CSlotManager* slots)
    : m_slots(slots), m_slotId(slotId), m_searchTmpl(slotId) {}

CSession::~CSession() = default;

CSlot* CSession::GetSlot() const {
    return m_slots != nullptr ? m_slots->GetSlot(m_slotId) : nullptr;
}

CTokenBase* CSession::GetToken() const {
    CSlot* slot = GetSlot();
    return slot != nullptr ? slot->GetToken() : nullptr;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* info) const {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
    info->slotID = m_slotId;
    info->ulDeviceError = 0;
    info->flags = CKF_SERIAL_SESSION | (IsReadWrite() ? CKF_RW_SESSION : 0);
    if (IsReadWrite()) {
        info->state = slot->IsSO()             ? CKS_RW_SO_FUNCTIONS
                      : slot->IsUserLoggedIn() ? CKS_RW_USER_FUNCTIONS
                                               : CKS_RW_PUBLIC_SESSION;
    } else {
        info->state = slot->IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

bool CSession::IsCryptoOperationActive() const {
    return m_flags == OP_ENCRYPT || m_flags == OP_DECRYPT || m_flags == OP_SIGN;
}

CP11ObjBase* CSession::GetOperationKey() const {
    CK_OBJECT_HANDLE handle;
    if (m_flags == OP_ENCRYPT || m_flags == OP_DECRYPT) {
        handle = m_cipherKey;
    } else if (m_flags == OP_SIGN) {
        handle = m_signKey;
    } else {
        return nullptr;
    }
    CSlot* slot = GetSlot();
    return slot != nullptr ? slot->GetObject(handle) : nullptr;
}

CK_RV CSession::SetOperationData(const CK_BYTE* data, CK_ULONG length) {
    if (m_flags & (OP_DECRYPT | OP_SIGN)) return CKR_OPERATION_ACTIVE;
    if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
    m_opData.assign(data, data + length);
    m_flags |= OP_DATA;
    return CKR_OK;
}
