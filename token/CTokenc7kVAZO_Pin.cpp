// PIN commands: the auth key, the PIN encryption under it, verify and change of the user PIN,
// and the PIN flags they leave in the token information.
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstring>

#include "runtime/MessageLogger.h"
#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"
#include "token/TokenLockHolder.h"

namespace {

constexpr CK_ULONG kBlockSize = 128;
constexpr CK_ULONG kMaxBlockData = 125;
constexpr CK_FLAGS kCountLow = CKF_USER_PIN_COUNT_LOW;
constexpr CK_FLAGS kFinalTry = CKF_USER_PIN_FINAL_TRY;
constexpr CK_FLAGS kLocked = CKF_USER_PIN_LOCKED;

// Status words of VERIFY and CHANGE REFERENCE DATA: result and PIN flags (first match;
// mask selects the bits of the word that must equal sw).
struct PinStatusRow {
    uint16_t sw;
    uint16_t mask;
    CK_RV rv;
    CK_FLAGS clear;
    CK_FLAGS set;
};
constexpr PinStatusRow kPinStatusTable[] = {
    {0x9000, 0xFFFF, CKR_OK, kCountLow | kFinalTry | kLocked, 0},
    {0x6F87, 0xFFFF, kVendorErrorRv, 0, 0},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED, kCountLow | kFinalTry, kLocked},
    {0x63C0, 0xFFFF, CKR_PIN_INCORRECT, kCountLow | kFinalTry, kLocked},
    {0x63C1, 0xFFFF, CKR_PIN_INCORRECT, kLocked, kCountLow | kFinalTry},
    {0x63C0, 0xFFF0, CKR_PIN_INCORRECT, kLocked, kCountLow},
};

}  // namespace

// Maps a PIN command's final status word; 6400 is a length error for VERIFY only. A word the
// table does not know is a device error, never a wrong PIN.
static CK_RV MapPinStatus(uint16_t status, bool isVerify, CK_FLAGS& flags) {
    if (status == 0x6400) {
        if (isVerify) return CKR_PIN_LEN_RANGE;
        return CKR_PIN_INCORRECT;
    }
    for (const PinStatusRow& row : kPinStatusTable) {
        if ((status & row.mask) != row.sw) continue;
        flags = (flags & ~row.clear) | row.set;
        return row.rv;
    }
    HM_LOG_ERROR("wRet is %4x", status);
    return CKR_DEVICE_ERROR;
}

CK_RV CTokenc7kVAZO::cmdReadAuthKey() {
    ApduCommand cmd(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0);
    CK_BYTE answer[300] = {};
    CK_ULONG len = sizeof answer;
    uint16_t status = Transmit(cmd, answer, &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status != sw::kSuccess || len == 0) return CKR_DEVICE_ERROR;
    m_authKey.assign(answer, answer + len);
    return CKR_OK;
}

bool CTokenc7kVAZO::MakeAuthKey(std::vector<unsigned char>& modulus,
                                std::vector<unsigned char>& exponent) {
    const std::vector<unsigned char>& k = m_authKey;
    if (k.size() < 2) return false;
    const size_t l1 = k[1];
    if (k.size() < 6 + l1 || l1 == 0) return false;
    const size_t l2 = static_cast<size_t>(k[4 + l1]) << 8 | k[5 + l1];
    // The PIN block is 128 bytes, so only an RSA-1024 auth key can take it.
    if (l2 != kBlockSize || k.size() < 6 + l1 + l2) return false;
    // Both numbers arrive least significant byte first.
    exponent.assign(k.begin() + 2, k.begin() + 2 + static_cast<long>(l1));
    modulus.assign(k.begin() + 6 + static_cast<long>(l1),
                   k.begin() + 6 + static_cast<long>(l1 + l2));
    std::reverse(exponent.begin(), exponent.end());
    std::reverse(modulus.begin(), modulus.end());
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    bool ok = mbedtls_rsa_import_raw(&rsa, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0,
                                     nullptr, 0, exponent.data(), exponent.size()) == 0 &&
              mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0;
    mbedtls_rsa_free(&rsa);
    return ok;
}

CK_RV CTokenc7kVAZO::DalmerPwd(const SecureBytes& data,
                               std::vector<unsigned char>& cipher, CK_ULONG* cipherLength) {
    std::vector<unsigned char> modulus, exponent;
    if (!MakeAuthKey(modulus, exponent)) return CKR_ARGUMENTS_BAD;
    if (data.size() > kMaxBlockData) return CKR_PIN_LEN_RANGE;

    ApduCommand challengeCmd(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8);
    CK_BYTE challenge[8] = {};
    CK_ULONG len = sizeof challenge;
    uint16_t status = Transmit(challengeCmd, challenge, &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status != sw::kSuccess || len != sizeof challenge) return CKR_DEVICE_ERROR;

    // 00 01 FF .. FF 00 masked-data
    SecureBytes block(kBlockSize, 0xFF);
    const size_t n = data.size();
    block[0] = 0x00;
    block[1] = 0x01;
    block[kBlockSize - 1 - n] = 0x00;
    for (size_t i = 0; i < n; ++i) block[kBlockSize - n + i] = data[i] ^ challenge[i % 8];

    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    int ret = mbedtls_rsa_import_raw(&rsa, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0,
                                     nullptr, 0, exponent.data(), exponent.size());
    if (ret == 0) ret = mbedtls_rsa_complete(&rsa);
    cipher.assign(kBlockSize, 0);
    if (ret == 0) ret = mbedtls_rsa_public(&rsa, block.data(), cipher.data());
    mbedtls_rsa_free(&rsa);
    if (ret != 0) return static_cast<CK_RV>(static_cast<unsigned int>(ret));
    if (cipherLength) *cipherLength = kBlockSize;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::PressConfirm(const char* text, uint16_t* statusWord) {
    // The poll runs on its own thread without the token lock; this thread holds it for the
    // whole wait, so no other process's command comes between the poll's commands.
    const bool locked = Lock() == CKR_OK;
    TokenLockHolder held(locked ? this : nullptr);
    return GetPromptUI().ShowPressConfirm(text, GetLangID(), statusWord);
}

CK_RV CTokenc7kVAZO::VerifyPIN(bool bInternalHash, CK_USER_TYPE userType, const CK_BYTE* pin,
                               CK_ULONG pinLength, uint16_t* sw) {
    if (m_authKey.empty()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK) return rv;
    }
    if (userType == CKU_USER) return cmdVerifyUserPIN(bInternalHash, pin, pinLength, sw);
    return cmdVerifySOPin(bInternalHash, pin, pinLength);
}

CK_RV CTokenc7kVAZO::ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLength,
                               const CK_BYTE* newPin, CK_ULONG newLength, uint16_t* sw) {
    if (m_authKey.empty()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK) return rv;
    }
    if (userType == CKU_USER) return cmdChangeUserPIN(oldPin, oldLength, newPin, newLength, sw);
    return cmdChangeSOPIN(oldPin, oldLength, newPin, newLength);
}

CK_RV CTokenc7kVAZO::ReloadUserPin(void*, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenc7kVAZO::cmdVerifySOPin(bool, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenc7kVAZO::cmdChangeSOPIN(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenc7kVAZO::cmdVerifyUserPIN(bool bInternalHash, const CK_BYTE* pin, CK_ULONG pinLength,
                                      uint16_t* sw) {
    GetLangID();
    // The PIN's length tells too much about it: not logged.
    HM_LOG_INFO("bInternalHash  %d", bInternalHash ? 1 : 0);
    if (!pin && pinLength) return CKR_ARGUMENTS_BAD;
    if (pinLength > kMaxBlockData) return CKR_PIN_LEN_RANGE;
    SecureBytes data(pin, pin + pinLength);
    std::vector<unsigned char> cipher;
    CK_ULONG cipherLength = 0;
    CK_RV rv = DalmerPwd(data, cipher, &cipherLength);
    if (rv != CKR_OK) return rv;
    uint16_t status = Transmit(ApduCommand(0x84, 0x20, 0x0B, 0x11, cipherLength, cipher.data(), 0),
                               nullptr, nullptr, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kWaitForButton) {
        rv = PressConfirm("change user pin", &status);
        if (rv != CKR_OK && rv != CKR_PIN_INCORRECT) {
            if (sw) *sw = status;
            return rv;
        }
    }
    if (sw) *sw = status;
    // The PIN is not kept: the parameter block never holds it.
    return MapPinStatus(status, true, m_tokenInfo.flags);
}

CK_RV CTokenc7kVAZO::cmdChangeUserPIN(const CK_BYTE* oldPin, CK_ULONG oldLength,
                                      const CK_BYTE* newPin, CK_ULONG newLength, uint16_t* sw) {
    GetLangID();
    if ((!oldPin && oldLength) || (!newPin && newLength)) return CKR_ARGUMENTS_BAD;
    if (oldLength > 255 || newLength > 255 || oldLength + newLength + 2 > kMaxBlockData)
        return CKR_PIN_LEN_RANGE;
    SecureBytes data;
    std::vector<unsigned char> cipher;
    data.reserve(oldLength + newLength + 2);
    data.push_back(static_cast<unsigned char>(oldLength));
    data.insert(data.end(), oldPin, oldPin + oldLength);
    data.push_back(static_cast<unsigned char>(newLength));
    data.insert(data.end(), newPin, newPin + newLength);
    CK_ULONG cipherLength = 0;
    CK_RV rv = DalmerPwd(data, cipher, &cipherLength);
    if (rv != CKR_OK) return rv;
    ApduCommand cmd(0x84, 0x24, 0x0B, 0x11, cipherLength, cipher.data(), 0);
    uint16_t status = Transmit(cmd, nullptr, nullptr, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kWaitForButton) {
        rv = PressConfirm("change user pin", &status);
        if (rv != CKR_OK && rv != CKR_PIN_INCORRECT) {
            if (sw) *sw = status;
            return rv;
        }
    }
    if (sw) *sw = status;
    return MapPinStatus(status, false, m_tokenInfo.flags);
}

CPromptUI& CTokenc7kVAZO::GetPromptUI() {
    if (!m_promptUI) {
        // Dialogs are keyed to the owning slot's id (given at construction).
        m_promptUI = std::make_shared<CPromptUI>(m_promptSlotId, this);
    }
    return *m_promptUI;
}

void CTokenc7kVAZO::SetPromptSlotId(CK_ULONG slotId) {
    m_promptSlotId = slotId;
    if (m_promptUI) m_promptUI->SetSlotId(slotId);
}
