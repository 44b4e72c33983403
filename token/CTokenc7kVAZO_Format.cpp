// Token format (with the user's confirmation on the token) and low-level initialisation.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

const CK_BYTE kPkiAid[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R',
                             'K', '-', 'V', 'Z', 'P', 'K', 0,   0};

// Fields of the caller's packed 96-byte initialisation block.
constexpr size_t kPinPointerOffset = 26;
// This is the byte position of an eight-byte store-type field in the caller's block. It is read
// and written with memcpy because it need not be aligned.
constexpr size_t kStoreTypeOffset = 71;
// This value is stored in the block only when the caller left the field zero.
constexpr uint64_t kOwnStoreType = 0x20001;
constexpr CK_ULONG kSerialOffset = 58;

// The block holds the new PIN as a raw pointer at byte 26. Copying it out with memcpy avoids
// relying on alignment, and a null pointer there makes FormatToken refuse.
const char* NewUserPin(LowLevelInitParams* params) {
    const char* pin = nullptr;
    std::memcpy(&pin, reinterpret_cast<const unsigned char*>(params) + kPinPointerOffset,
                sizeof pin);
    return pin;
}

}  // namespace

// The format data is the 16-byte identifier, then byte 0x11, then the PIN length, then the PIN, so
// a six-character PIN gives 24 bytes. Capping the length at 100 keeps it within one byte, and
// strnlen stops scanning after 256 characters.
CK_RV CTokenc7kVAZO::FormatToken(LowLevelInitParams* params, CK_ULONG) {
    ForgetKeyHalves();
    MessageLoggerFuncInOut trace("FormatToken");
    if (!params) return CKR_ARGUMENTS_BAD;
    GetLangID();
    const char* pin = NewUserPin(params);
    if (!pin) return CKR_ARGUMENTS_BAD;
    const size_t n = strnlen(pin, 256);
    if (n > 100) return CKR_PIN_LEN_RANGE;
    SecureBytes data;
    data.reserve(sizeof kPkiAid + 2 + n);
    data.assign(kPkiAid, kPkiAid + sizeof kPkiAid);
    data.push_back(0x11);
    data.push_back(static_cast<unsigned char>(n));
    data.insert(data.end(), pin, pin + n);
    // DalmerPwd needs the key that cmdReadAuthKey loads, so the key is read only when the cipher
    // has none yet.
    if (!m_pinCipher.HasKey()) {
        CK_RV rv = cmdReadAuthKey();
        if (rv != CKR_OK) return rv;
    }
    std::vector<unsigned char> cipher;
    CK_ULONG cipherLength = 0;
    CK_RV rv = DalmerPwd(data, cipher, &cipherLength);
    if (rv != CKR_OK) return rv;
    uint16_t status = Transmit(ApduCommand(0x84, 0x3E, 0x00, 0x00, cipherLength, cipher.data(), 0),
                               nullptr, nullptr, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status == sw::kFormatRefused) return CKR_CANCEL;
    // While the token waits for its button, PressConfirm replaces status with the final one, which
    // the last line then judges. On a cancel, the application is selected again before returning.
    if (status == sw::kWaitForButton) {
        rv = m_prompt.PressConfirm("set user pin", &status);
        if (rv == CKR_CANCEL) {
            SelectPKIApp(kPkiAid, sizeof kPkiAid);
            return CKR_CANCEL;
        }
        if (rv != CKR_OK) return rv;
    }
    return status == sw::kSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// This formats the token with the caller's block, then rebuilds the session state. Forgetting the
// cipher key makes cmdReadAuthKey load it afresh after the format. The serial text from the
// identity answer is then written into file 0xA001.
CK_RV CTokenc7kVAZO::LowLevelPKIInit(LowLevelInitParams* params, void*) {
    MessageLoggerFuncInOut trace("LowLevelPKIInit");
    if (!params) return CKR_ARGUMENTS_BAD;
    unsigned char* storeType = reinterpret_cast<unsigned char*>(params) + kStoreTypeOffset;
    uint64_t type = 0;
    std::memcpy(&type, storeType, sizeof type);
    if (type == 0) std::memcpy(storeType, &kOwnStoreType, sizeof kOwnStoreType);

    CK_RV rv = FormatToken(params, 0);
    if (rv != CKR_OK) return rv;
    m_pinCipher.Forget();
    // The result of this selection is not checked. Of the selections here, only the one of 0xA001
    // can stop the initialisation.
    cmdSelectFile(0x3F00);
    SelectPKIApp(kPkiAid, sizeof kPkiAid);
    rv = cmdReadAuthKey();
    if (rv != CKR_OK) return rv;
    rv = cmdSelectFile(0xA001);
    if (rv != CKR_OK) return rv;

    CK_BYTE answer[33] = {};
    CK_ULONG len = 32;
    uint16_t status = Transmit(ApduCommand(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 0x20), answer, &len,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    // The serial text must lie within what the token answered.
    if (len < 32) return CKR_DEVICE_ERROR;
    // The serial text is answer bytes 16..31 (the field that a read of the file patches in).
    return cmdWriteBinary(0xA001, kSerialOffset, answer + 16, 16);
}
