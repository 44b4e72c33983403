/*
 * Gives the abstract token its default behaviour: a per-token mutex with a hold the slot can keep
 * across calls, harmless defaults for optional commands, and a check of on-token key halves. Lock
 * takes the mutex and, when BeginHold ran on this thread and process, one extra count that EndHold
 * later returns through Unlock. OnLock and OnUnlock wrap every Lock and Unlock for subclasses.
 * ConfirmKey reads a key's public half once per claim and keeps it in m_heldHalves.
 */
#include "token/CTokenBase.h"

#include <cstring>

#include "runtime/ProcessId.h"
#include "runtime/ProcessMutex.h"

CTokenBase::CTokenBase(CSlot* owner, const std::string& name, CK_BYTE, CK_SLOT_ID slotId)
    : m_pSlot(owner), m_slotId(slotId), m_name(name), m_tokenMutex(std::make_unique<CProcessMutex>()) {
    memset(&m_tokenInfo, 0, sizeof(m_tokenInfo));
    memset(m_tokenParam, 0, sizeof(m_tokenParam));
}

CTokenBase::~CTokenBase() = default;

CK_RV CTokenBase::PostInitToken() { return CKR_OK; }

CK_RV CTokenBase::DestroyTokenMutex() { return static_cast<CK_RV>(m_tokenMutex->Destroy()); }

CK_RV CTokenBase::Lock() {
    if (m_tokenMutex->Lock() != 0) return CKR_CANT_LOCK;
    // The holder's hold begins here: a second count of the mutex this thread now holds.
    if (HoldDueHere() && m_tokenMutex->Lock() == 0) {
        // Clearing m_holdFor means only the first Lock after BeginHold takes the extra count;
        // later Locks on this thread take just their own.
        m_holdFor.store(0);
        m_holdTaken = true;
    }
    OnLock(ConnectedInterface());
    return CKR_OK;
}

void CTokenBase::BeginHold() {
    m_holdTaken = false;
    m_holdPid = CurrentProcessId();
    m_holdFor.store(pthread_self());
}

// A forked child's thread may carry the parent holder's id: the hold is only the parent's.
bool CTokenBase::HoldDueHere() const {
    return m_holdFor.load() == pthread_self() && m_holdPid == CurrentProcessId();
}

void CTokenBase::EndHold() {
    // A hold that never reached Lock is simply cancelled; one that took its count returns it
    // through Unlock, so OnUnlock runs as for any other unlock.
    if (HoldDueHere()) m_holdFor.store(0);
    if (!m_holdTaken) return;
    m_holdTaken = false;
    Unlock();
}

CK_RV CTokenBase::Unlock() {
    // OnUnlock runs while the mutex is still held, so a subclass can read the count before it
    // drops.
    OnUnlock(ConnectedInterface());
    return m_tokenMutex->Unlock() == 0 ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CTokenBase::GetTokenParam(CK_BYTE* param) {
    if (!param) return CKR_ARGUMENTS_BAD;
    memcpy(param, m_tokenParam, sizeof(m_tokenParam));
    return CKR_OK;
}

CK_FLAGS CTokenBase::GetTokenFlags() { return m_tokenInfo.flags; }

CK_RV CTokenBase::CheckAccess(CK_ULONG) { return CKR_OK; }

CK_RV CTokenBase::TransmitAPDU(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*, CK_ULONG,
                               const CK_BYTE*, CK_BYTE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenBase::cmdTokenControl(CK_ULONG, CK_ULONG* tries) {
    if (tries) *tries = 0;
    return CKR_OK;
}

CK_RV CTokenBase::GetButtonState(CK_BYTE*) { return CKR_OK; }

void CTokenBase::OnLock(hmplat::IOUSBInterfaceInterface*) {}

void CTokenBase::OnUnlock(hmplat::IOUSBInterfaceInterface*) {}

bool CTokenBase::WasReplaced() {
    // Only clears the doubt: this base cannot ask the token, so it never reports a replacement.
    m_mayBeReplaced.store(false, std::memory_order_release);
    return false;
}

bool CTokenBase::IsHWMechanism(CK_MECHANISM_TYPE type) const {
    auto it = m_mechanisms.find(type);
    return it != m_mechanisms.end() && (it->second.flags & CKF_HW) != 0;
}

CK_RV CTokenBase::ReadKeyHalf(KeyHalfKind kind, CK_BYTE keyIndex, std::vector<CK_BYTE>* half) {
    CK_BYTE value[512];
    CK_BYTE second[512];
    CK_ULONG length = sizeof(value);
    CK_ULONG secondLength = sizeof(second);
    const CK_RV rv =
        kind == KeyHalfKind::Rsa
            ? RSAReadPubKey(keyIndex, value, &length, second, &secondLength, 0)
            : SM2ReadPubKey(keyIndex, value, &length, second, &secondLength);
    if (rv != CKR_OK) return rv;
    // A reported length beyond the 512-byte buffer is a device fault, not copied. The second
    // output is read and dropped.
    if (length > sizeof(value)) return CKR_DEVICE_ERROR;
    half->assign(value, value + length);
    return CKR_OK;
}

CK_RV CTokenBase::ConfirmKey(KeyHalfKind kind, CK_BYTE keyIndex, const CK_BYTE* half,
                             CK_ULONG length) {
    const std::vector<CK_BYTE>* held = m_heldHalves.Find(kind, keyIndex, HeldClaim());
    if (held != nullptr) {
        return HeldKeyHalves::Same(kind, half, length, *held) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    }
    std::vector<CK_BYTE> read;
    const CK_RV rv = ReadKeyHalf(kind, keyIndex, &read);
    if (rv != CKR_OK) return rv;
    const bool same = HeldKeyHalves::Same(kind, half, length, read);
    // The read half is kept even on a mismatch, so later checks under the same claim compare
    // against it without asking the token again.
    m_heldHalves.Keep(kind, keyIndex, HeldClaim(), std::move(read));
    return same ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}
