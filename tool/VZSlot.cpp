/*
 * Reads one slot's fixed-width PKCS#11 texts and flags into strings, and caches one read-write
 * session per slot object. setSlotId reads the slot and then the token. getSessionHandle opens the
 * session lazily, and closeSessionHandle (also run by the destructor) gives it back.
 */
#include "tool/VZSlot.h"

namespace hm {

VZSlot::~VZSlot() { closeSessionHandle(); }

std::string VZSlot::TrimmedText(const CK_UTF8CHAR* field, size_t width) {
    // PKCS#11 text fields are blank-padded and not NUL-terminated. For example, a 32-byte label
    // "ABC" followed by 29 spaces comes back as "ABC".
    size_t n = width;
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

void VZSlot::setSlotId(CK_SLOT_ID id) {
    m_slotId = id;
    if (m_pFunc == nullptr) return;
    CK_SLOT_INFO info{};
    // On failure only the id is kept; the texts and flags keep their previous values.
    if (m_pFunc->C_GetSlotInfo(id, &info) != CKR_OK) return;
    m_readerName = TrimmedText(info.slotDescription, sizeof info.slotDescription);
    m_manufactureId = TrimmedText(info.manufacturerID, sizeof info.manufacturerID);
    m_slotFlags = info.flags;
    if (info.flags & CKF_TOKEN_PRESENT) {
        m_bTokenPresent = true;
        // m_bTokenPresent is only ever raised here, never cleared.
        readTokenInfo();
    }
}

void VZSlot::readTokenInfo() {
    m_bTokenRecognized = false;
    if (m_pFunc == nullptr || !m_bTokenPresent) return;
    CK_TOKEN_INFO info{};
    if (m_pFunc->C_GetTokenInfo(m_slotId, &info) != CKR_OK) return;
    m_tokenName = TrimmedText(info.label, sizeof info.label);
    m_serialNumber = TrimmedText(info.serialNumber, sizeof info.serialNumber);
    m_time = TrimmedText(info.utcTime, sizeof info.utcTime);
    m_model = TrimmedText(info.model, sizeof info.model);
    m_tokenFlags = info.flags;
    m_bTokenRecognized = true;
    CK_MECHANISM_INFO mech{};
    // If the mechanism query fails, the RSA bounds keep their defaults of 512 and 2048 bits.
    if (m_pFunc->C_GetMechanismInfo(m_slotId, CKM_RSA_PKCS_KEY_PAIR_GEN, &mech) == CKR_OK) {
        m_RsaKeyPairMinBitsLen = mech.ulMinKeySize;
        m_RsaKeyPairMaxBitsLen = mech.ulMaxKeySize;
    }
}

CK_RV VZSlot::getSessionHandle(CK_SESSION_HANDLE* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = 0;
    if (m_pFunc == nullptr) return CKR_GENERAL_ERROR;
    // A failed open leaves the handle at 0, so the next call tries again.
    if (m_hSession == 0) {
        CK_SESSION_HANDLE h = 0;
        const CK_RV rv = m_pFunc->C_OpenSession(m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                nullptr, nullptr, &h);
        if (rv != CKR_OK) return rv;
        m_hSession = h;
    }
    *out = m_hSession;
    return CKR_OK;
}

void VZSlot::closeSessionHandle() {
    if (m_hSession != 0 && m_pFunc != nullptr) m_pFunc->C_CloseSession(m_hSession);
    // Resetting to 0 makes a second close, such as the destructor's after an explicit one, do
    // nothing.
    m_hSession = 0;
}

}  // namespace hm
