// One PKCS#11 slot as the tool sees it: slot and token information read once, and a
// session opened on first need and closed when the slot object goes.
#pragma once

#include <string>

#include "runtime/pkcs11.h"

namespace hm {

class VZSlot {
public:
    explicit VZSlot(CK_FUNCTION_LIST* functions) : m_pFunc(functions) {}
    ~VZSlot();
    VZSlot(const VZSlot&) = delete;
    VZSlot& operator=(const VZSlot&) = delete;

    // Reads the slot, and the token when one is present.
    void setSlotId(CK_SLOT_ID id);

    CK_SLOT_ID getSlotId() const { return m_slotId; }
    const std::string& getReaderName() const { return m_readerName; }
    const std::string& getManufactureId() const { return m_manufactureId; }
    bool isTokenPresent() const { return m_bTokenPresent; }
    bool isTokenRecognized() const { return m_bTokenRecognized; }
    const std::string& getTokenName() const { return m_tokenName; }
    const std::string& getSerialNumber() const { return m_serialNumber; }
    CK_ULONG getRsaKeyPairMaxSize() const { return m_RsaKeyPairMaxBitsLen; }
    CK_ULONG getRsaKeyPairMinSize() const { return m_RsaKeyPairMinBitsLen; }
    CK_FLAGS getTokenFlags() const { return m_tokenFlags; }
    bool isRefresh() const { return m_bIsRefresh; }
    void setIsRefresh(bool refresh) { m_bIsRefresh = refresh; }
    // The token asks for a new user PIN (CKF_USER_PIN_TO_BE_CHANGED).
    bool isNeedChangePassword() const { return (m_tokenFlags & CKF_USER_PIN_TO_BE_CHANGED) != 0; }

    // The slot's read-write session, opened on first need.
    CK_RV getSessionHandle(CK_SESSION_HANDLE* out);
    void closeSessionHandle();

    // A fixed-width text field without its trailing blanks and NULs.
    static std::string TrimmedText(const CK_UTF8CHAR* field, size_t width);

private:
    void readTokenInfo();

    CK_FUNCTION_LIST* m_pFunc;
    CK_SLOT_ID m_slotId = 0;
    std::string m_readerName;
    std::string m_manufactureId;
    CK_FLAGS m_slotFlags = 0;
    bool m_bTokenPresent = false;
    std::string m_tokenName;
    std::string m_serialNumber;
    std::string m_time;
    std::string m_model;
    CK_FLAGS m_tokenFlags = 0;
    CK_ULONG m_RsaKeyPairMaxBitsLen = 2048;
    CK_ULONG m_RsaKeyPairMinBitsLen = 512;
    bool m_bTokenRecognized = false;
    bool m_bIsRefresh = false;
    CK_SESSION_HANDLE m_hSession = 0;
};

}  // namespace hm
