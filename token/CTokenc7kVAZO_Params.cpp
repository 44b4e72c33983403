// Raw APDU pass-through and the token's parameter commands.
#include <cstring>

#include "runtime/ModuleConfig.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

// Splits a raw command into its four header bytes, an optional Lc with data, and a trailing Le of
// up to three bytes, then sends it through Transmit. Mode 0 sends the command plain; modes 1 and 2
// need a key. Example: an 11-byte command whose byte 4 is 5 gives five data bytes at offset 5 and
// takes Le from byte 10.
CK_RV CTokenc7kVAZO::TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                                  CK_ULONG* responseLength, CK_ULONG mode, const CK_BYTE* key,
                                  CK_BYTE keyLength) {
    // This runs before any argument check, so even a rejected call forgets the key halves.
    ForgetKeyHalves();
    if (!command || commandLength < 4 || mode > 2) return CKR_ARGUMENTS_BAD;
    if (mode != 0 && (!key || keyLength == 0)) return CKR_ARGUMENTS_BAD;
    CK_ULONG lc = 0, le = 0, pos = 4;
    const CK_BYTE* data = nullptr;
    if (commandLength > 4) {
        CK_ULONG l = command[4];
        pos = 5;
        // A five-byte command passes only when its fifth byte is zero, which yields no data and no
        // Le.
        if (commandLength == 5 && l != 0) return CKR_ARGUMENTS_BAD;
        // The length is read as extended when more bytes follow than a short Lc plus ten allows.
        // Example: 307 bytes with 00 01 2C after the header gives l of 1 and then 300, and the
        // data runs from offset 7 to the end.
        if (commandLength > l + 10) {
            // Extended length field: 00 hi lo.
            if (commandLength < 7) return CKR_ARGUMENTS_BAD;
            l = l * 256 + command[5];
            if (commandLength <= l + 10) return CKR_ARGUMENTS_BAD;
            l = l * 256 + command[6];
            pos = 7;
        }
        if (l > commandLength - pos) return CKR_ARGUMENTS_BAD;
        lc = l;
        data = command + pos;
        pos += l;
        const CK_ULONG left = commandLength - pos;
        // More than three trailing bytes cannot be an Le; up to three are folded in big-endian
        // order.
        if (left > 3) return CKR_ARGUMENTS_BAD;
        for (CK_ULONG i = 0; i < left; ++i) le = le << 8 | command[pos + i];
    }
    // The serialiser's area bounds the command data.
    if (lc > ApduCommand::kMaxSerializedLength - 16) return CKR_ARGUMENTS_BAD;
    ApduCommand cmd(command[0], command[1], command[2], command[3], lc, lc ? data : nullptr, le);
    uint16_t status =
        Transmit(cmd, response, responseLength, key, keyLength, mode, kCommandTimeout);
    if (status == sw::kSerializeFailed) return CKR_ARGUMENTS_BAD;
    return StatusWordToRv(status);
}

// Both arguments are ignored. A plain selection carrying 3F 00 goes first, and only its vendor
// error stops the call. A MAC-protected command then goes out with the module configuration's key,
// and any final word other than success gives CKR_GENERAL_ERROR.
CK_RV CTokenc7kVAZO::cmdSetMFParam(const CK_BYTE*, CK_ULONG) {
    const CK_BYTE mf[2] = {0x3F, 0x00};
    uint16_t status = Transmit(ApduCommand(0x00, 0xA4, 0x00, 0x00, 2, mf, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    const ModuleConfig& cfg = GetModuleConfig();
    status =
        Transmit(ApduCommand(0x84, 0xEE, 0x00, 0x00, 2, mf, 2), nullptr, nullptr, cfg.mfParamMacKey,
                 sizeof cfg.mfParamMacKey, ApduCommand::kModeMac, kCommandTimeout);
    return status == sw::kSuccess ? CKR_OK : CKR_GENERAL_ERROR;
}

// The first two tag bytes, one length byte and the data go out as one block. 77 data bytes fill
// the 80-byte block, and a length of 10 gives an Lc of 13. Null data is allowed only with length
// zero.
CK_RV CTokenc7kVAZO::cmdWriteParam4D6B(const CK_BYTE* tag, const CK_BYTE* data, CK_BYTE length) {
    constexpr CK_BYTE kMaxData = 77;
    if (!tag || (!data && length) || length > kMaxData) return CKR_ARGUMENTS_BAD;
    CK_BYTE block[80] = {tag[0], tag[1], length};
    if (length) std::memcpy(block + 3, data, length);
    uint16_t status = Transmit(ApduCommand(0x80, 0x52, 0x4D, 0x6B, length + 3u, block, 0), nullptr,
                               nullptr, nullptr, 0, 0, kCommandTimeout);
    return StatusWordToRv(status);
}

CK_RV CTokenc7kVAZO::ReservedKeyOp(CK_BYTE, void*, void*, void*, void*) { return CKR_OK; }

CK_RV CTokenc7kVAZO::IgnoredOpEx() { return CKR_OK; }

// This does nothing and always reports success; TestGuoMiMechanism ends with this call.
CK_RV CTokenc7kVAZO::ParseAtrInfo(CK_BYTE*, const CK_BYTE*, CK_ULONG) { return CKR_OK; }
