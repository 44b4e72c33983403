/*
 * Holds one session's slot id, the slot manager it resolves the slot through, and one object per
 * operation kind. All these objects share the session's OperationFlags, so each one sees which
 * operations run. Methods that take a CSlot compare its id with the session's own and treat any
 * other slot as missing. Operation ends asked for by threads without the slot lock gather in an
 * atomic bit mask and run at the next call that holds the lock.
 */
#include "session/CSession.h"

#include "crypto/CDigestObj.h"
#include "object/CKeyObject.h"
#include "slot/CSlot.h"
#include "slot/CSlotManager.h"

// m_ops is declared before the operation members, so it is already constructed when they receive a
// reference to it.
CSession::CSession(CK_SLOT_ID slotId, CSlotManager* slots)
    : m_slots(slots),
      m_slotId(slotId),
      m_search(slotId, m_ops),
      m_cipher(m_ops),
      m_digest(m_ops),
      m_sign(m_ops),
      m_verify(m_ops) {}

CSession::~CSession() = default;

CSlot* CSession::GetSlot() const {
    return m_slots != nullptr ? m_slots->GetSlot(m_slotId) : nullptr;
}

CK_RV CSession::CheckKeyUsage(const CP11ObjBase* key, CK_ATTRIBUTE_TYPE usage) {
    const CP11ObjAttr* attr = key->GetAttr(usage);
    // An absent attribute, a length other than 1, or a zero byte all refuse the use.
    const bool allowed = attr != nullptr && attr->Length() == 1 && attr->Value()[0] != 0;
    return allowed ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CSlot* CSession::Own(CSlot& slot) const { return slot.GetSlotId() == m_slotId ? &slot : nullptr; }

bool CSession::CipherStaysInProcess(const CSlot& slot) const {
    return m_cipher.StaysInProcess(slot.GetSlotId() == m_slotId ? &slot : nullptr);
}

CTokenBase* CSession::GetToken(const CSlot& slot) const {
    return slot.GetSlotId() == m_slotId ? slot.GetToken() : nullptr;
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

void CSession::EndOperation(CK_ULONG op) {
    // op is masked with the running bits, so ending an operation that is not running does nothing;
    // OP_ENCRYPT and OP_DECRYPT both end the one shared cipher.
    const CK_ULONG running = m_ops.bits & op;
    if ((running & (OP_ENCRYPT | OP_DECRYPT)) != 0) m_cipher.End();
    if ((running & OP_DIGEST) != 0) m_digest.End();
    if ((running & OP_SIGN) != 0) m_sign.End();
    if ((running & OP_VERIFY) != 0) m_verify.End();
}

void CSession::EndOperationsDue() {
    // Most calls find none: only a call that gave up waiting leaves one.
    if (m_endDue.load(std::memory_order_acquire) == 0) return;
    // exchange reads and clears in one step, so each bit set by a concurrent EndOperationLater is
    // either ended now or left for the next call.
    EndOperation(m_endDue.exchange(0, std::memory_order_acq_rel));
}

bool CSession::IsCryptoOperationActive() const {
    // The equality tests make any extra bit, such as OP_DATA or OP_DIGEST alongside OP_SIGN, give
    // false.
    return m_ops.bits == OP_ENCRYPT || m_ops.bits == OP_DECRYPT || m_ops.bits == OP_SIGN;
}

CP11ObjBase* CSession::GetOperationKey(const CSlot& slot) const {
    CK_OBJECT_HANDLE handle;
    if (m_ops.bits == OP_ENCRYPT || m_ops.bits == OP_DECRYPT) {
        handle = m_cipher.KeyHandle();
    } else if (m_ops.bits == OP_SIGN) {
        handle = m_sign.KeyHandle();
    } else {
        return nullptr;
    }
    // A slot other than the session's own gives null rather than a lookup.
    return slot.GetSlotId() == m_slotId ? slot.GetObject(handle) : nullptr;
}

CK_RV CSession::SetOperationData(const CK_BYTE* data, CK_ULONG length) {
    // Refused while decryption or signing runs; otherwise the data replaces any earlier data and
    // OP_DATA is set.
    if (m_ops.bits & (OP_DECRYPT | OP_SIGN)) return CKR_OPERATION_ACTIVE;
    if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
    // With data null and length 0, this assigns an empty range.
    m_opData.assign(data, data + length);
    m_ops.bits |= OP_DATA;
    return CKR_OK;
}
