// PIN commands: verify and change of the user PIN under the PIN encryption (PinBlockCipher),
// and the PIN flags they leave in the token information.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

constexpr CK_ULONG kMaxBlockData = PinBlockCipher::kMaxBlockData;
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
// Row order matters. The exact 63C0 and 63C1 rows come before the 63Cx row, so 63C0 marks the PIN
// locked and 63C1 sets count low and final try. 63C5 masks to 63C0 only in the last row, which
// sets count low and clears locked. Success clears all three flags, and 6F87 changes none.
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
    // This case is decided before the table and leaves the PIN flags unchanged.
    if (status == 0x6400) {
        if (isVerify) return CKR_PIN_LEN_RANGE;
        return CKR_PIN_INCORRECT;
    }
    for (const PinStatusRow& row : kPinStatusTable) {
        if ((status & row.mask) != row.sw) continue;
        // Clear is applied before set, so a flag named in both ends up set. The flags change only
        // when a row matches.
        flags = (flags & ~row.clear) | row.set;
        return row.rv;
    }
    // An unknown word changes no flag.
    HM_LOG_ERROR("wRet is %4x", status);
    return CKR_DEVICE_ERROR;
}

CK_RV CTokenc7kVAZO::cmdReadAuthKey() { return m_pinCipher.ReadKey(); }

bool CTokenc7kVAZO::MakeAuthKey(std::vector<unsigned char>& modulus,
                                std::vector<unsigned char>& exponent) {
    return m_pinCipher.PublicKey(modulus, exponent);
}

CK_RV CTokenc7kVAZO::DalmerPwd(const SecureBytes& data, std::vector<unsigned char>& cipher,
                               CK_ULONG* cipherLength) {
    return m_pinCipher.Encipher(data, cipher, cipherLength);
}

// The PIN key is read once, on the first PIN command that finds none, and a failed read stops the
// call before any PIN is sent. Any user type other than CKU_USER takes the SO path, which is not
// supported.
CK_RV CTokenc7kVAZO::VerifyPIN(bool bInternalHash, CK_USER_TYPE userType, const CK_BYTE* pin,
                               CK_ULONG pinLength, uint16_t* sw) {
    if (!m_pinCipher.HasKey()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK) return rv;
    }
    if (userType == CKU_USER) return cmdVerifyUserPIN(bInternalHash, pin, pinLength, sw);
    return cmdVerifySOPin(bInternalHash, pin, pinLength);
}

CK_RV CTokenc7kVAZO::ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLength,
                               const CK_BYTE* newPin, CK_ULONG newLength, uint16_t* sw) {
    // This follows the same key rule as VerifyPIN: the key is read first if missing, and a failed
    // read ends the call.
    if (!m_pinCipher.HasKey()) {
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
    // A null PIN with length zero is allowed and sends an enciphered empty block.
    if (!pin && pinLength) return CKR_ARGUMENTS_BAD;
    // The bound is the cipher's block data size, and it is checked before any copy is made.
    if (pinLength > kMaxBlockData) return CKR_PIN_LEN_RANGE;
    SecureBytes data(pin, pin + pinLength);
    std::vector<unsigned char> cipher;
    CK_ULONG cipherLength = 0;
    // The PIN is enciphered under the key read from the token, and the cipher bytes and their
    // length become the command data.
    CK_RV rv = DalmerPwd(data, cipher, &cipherLength);
    if (rv != CKR_OK) return rv;
    uint16_t status = Transmit(ApduCommand(0x84, 0x20, 0x0B, 0x11, cipherLength, cipher.data(), 0),
                               nullptr, nullptr, nullptr, 0, 0, kCommandTimeout);
    // On a wait-for-button word, the prompt replaces status with the final word. CKR_OK and
    // CKR_PIN_INCORRECT fall through, so the table sets the flags from that final word. Any other
    // result is returned, with sw already set.
    if (status == sw::kWaitForButton) {
        rv = m_prompt.PressConfirm("change user pin", &status);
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
    // Each length must fit in its single length byte, and both PINs plus the two length bytes must
    // fit in one cipher block.
    if (oldLength > 255 || newLength > 255 || oldLength + newLength + 2 > kMaxBlockData)
        return CKR_PIN_LEN_RANGE;
    SecureBytes data;
    std::vector<unsigned char> cipher;
    data.reserve(oldLength + newLength + 2);
    // The block is laid out as old length, old PIN, new length, new PIN. A 4-byte old PIN and a
    // 6-byte new PIN give 12 bytes: 04, four bytes, 06, six bytes.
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
        rv = m_prompt.PressConfirm("change user pin", &status);
        if (rv != CKR_OK && rv != CKR_PIN_INCORRECT) {
            if (sw) *sw = status;
            return rv;
        }
    }
    if (sw) *sw = status;
    // Because this is a change and not a verify, a 6400 word maps to CKR_PIN_INCORRECT rather than
    // to a length error.
    return MapPinStatus(status, false, m_tokenInfo.flags);
}
