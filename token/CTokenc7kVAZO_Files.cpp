// Token file commands: select, size, and reads and writes in 232-byte chunks.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

// Each read or write command moves at most this many data bytes. A full read answer with its two
// status bytes is 234 bytes long, so it never hits the multiple-of-64 case handled below.
constexpr CK_ULONG kChunk = 232;
constexpr uint16_t kInfoFile = 0xA001;
// The serial field spans bytes 58 to 73 of the information file, and it is filled from bytes 16 to
// 31 of the 32-byte identity answer.
constexpr CK_ULONG kSerialOffset = 58;
constexpr CK_ULONG kSerialLength = 16;
constexpr CK_ULONG kIdentityLength = 32;
constexpr CK_ULONG kMaxOffset = 0xFFFF;

// Hi and Lo split a value into the two bytes used for P1-P2 or a file ID. For 0x1234 they give
// 0x12 and 0x34.
CK_BYTE Hi(CK_ULONG v) { return static_cast<CK_BYTE>(v >> 8); }
CK_BYTE Lo(CK_ULONG v) { return static_cast<CK_BYTE>(v); }

}  // namespace

// The size is the answer's last two bytes, high byte first, so an answer ending 0x01 0x2C gives
// 300. A null size pointer still sends the command and only skips the store.
CK_RV CTokenc7kVAZO::cmdGetFileSize(uint16_t fileId, CK_ULONG* size) {
    HM_LOG_INFO("FID = 0x%04X", fileId);
    const CK_BYTE fid[2] = {Hi(fileId), Lo(fileId)};
    ApduCommand cmd(0x00, 0xA4, 0x00, 0x00, 2, fid, 0);
    CK_BYTE answer[100] = {};
    CK_ULONG len = sizeof answer;
    uint16_t status = Transmit(cmd, answer, &len, nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    if (len < 2) return CKR_DEVICE_ERROR;
    if (size) *size = static_cast<CK_ULONG>(answer[len - 2]) << 8 | answer[len - 1];
    return CKR_OK;
}

// Selection uses the same command as the size query and throws the size away, so only the status
// decides the result.
CK_RV CTokenc7kVAZO::cmdSelectFile(uint16_t fileId) {
    CK_ULONG scratch = 0;
    return cmdGetFileSize(fileId, &scratch);
}

CK_RV CTokenc7kVAZO::cmdFileOp(uint16_t) { return CKR_OK; }

CK_RV CTokenc7kVAZO::cmdReadBinary(uint16_t fileId, CK_BYTE* buffer, CK_ULONG offset,
                                   CK_ULONG size) {
    HM_LOG_INFO("ulOffset = %lu, ulSize = %lu", offset, size);
    if (!buffer || size == 0) return CKR_ARGUMENTS_BAD;
    // P1-P2 carry a 16-bit offset: beyond it the command would address other bytes.
    if (offset > kMaxOffset || size > kMaxOffset + 1 - offset) return CKR_ARGUMENTS_BAD;
    // One read: exactly `want` bytes at `at`, with the answer room the token protocol gives it.
    auto readPiece = [&](CK_ULONG at, CK_ULONG want, CK_BYTE* into, bool passVendor) -> CK_RV {
        ApduCommand cmd(0x80, 0xB0, Hi(at), Lo(at), 0, nullptr, want);
        CK_ULONG len = want;
        uint16_t status = Transmit(cmd, into, &len, nullptr, 0, 0, kCommandTimeout);
        if (status == sw::kVendorError && passVendor) return kVendorErrorRv;
        if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
        // A short answer would leave stale bytes in the caller's buffer.
        if (len != want) return CKR_DEVICE_ERROR;
        return CKR_OK;
    };
    // For example, size 500 gives two full reads of 232 bytes at offset and offset+232, then r =
    // 36 read at offset+464.
    const CK_ULONG full = size / kChunk;
    for (CK_ULONG k = 0; k < full; ++k) {
        CK_RV rv = readPiece(offset + kChunk * k, kChunk, buffer + kChunk * k, true);
        if (rv != CKR_OK) return rv;
    }
    const CK_ULONG r = size % kChunk;
    if (r == 0) return CKR_OK;
    const CK_ULONG at = offset + kChunk * full;
    CK_BYTE* into = buffer + kChunk * full;
    // No answer (data and status word) may be a multiple of 64 bytes long.
    if ((r + 2) % 64 != 0) {
        CK_RV rv = readPiece(at, r, into, true);
        if (rv != CKR_OK) return rv;
    } else {
        // Only r of 62, 126 or 190 gets here, because with the status word those answers would be
        // 64, 128 or 192 bytes. Splitting off 24 bytes leaves 38, 102 or 166, whose answers are
        // 40, 104 and 168 bytes long.
        CK_RV rv = readPiece(at, 24, into, true);
        if (rv != CKR_OK) return rv;
        // This piece passes false, so a vendor status word here becomes CKR_DEVICE_ERROR instead
        // of kVendorErrorRv.
        rv = readPiece(at + 24, r - 24, into + 24, false);
        if (rv != CKR_OK) return rv;
    }
    if (fileId != kInfoFile) return CKR_OK;

    // The serial field of the information file is completed from the token's identity.
    ApduCommand id(0x80, 0xFC, 0x02, 0x00, 0, nullptr, kIdentityLength);
    CK_BYTE answer[kIdentityLength] = {};
    CK_ULONG len = sizeof answer;
    // The identity command is sent for every successful read of the information file. If it fails,
    // the whole read fails, even when the requested range does not touch the serial field.
    uint16_t status = Transmit(id, answer, &len, nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    // Only a read that starts at offset 0 and covers bytes 0 to 73 gets the patch. A read that
    // starts at 58 returns the file's stored bytes unchanged.
    if (offset == 0 && size >= kSerialOffset + kSerialLength && len >= kIdentityLength)
        std::memcpy(buffer + kSerialOffset, answer + 16, kSerialLength);
    return CKR_OK;
}

// Writes go in the same 232-byte steps. For example, 500 bytes at offset 0x100 are sent as 232 at
// 0x100, 232 at 0x1E8 and 36 at 0x2D0. A failing chunk returns at once, so the chunks before it
// stay written.
CK_RV CTokenc7kVAZO::cmdWriteBinary(uint16_t, CK_ULONG offset, const CK_BYTE* buffer,
                                    CK_ULONG size) {
    HM_LOG_INFO("ulOffset = %lu, ulSize = %lu", offset, size);
    if (!buffer || size == 0) return CKR_ARGUMENTS_BAD;
    // This is the same 16-bit offset bound as the read: at offset 0xFF00, at most 0x100 bytes are
    // accepted.
    if (offset > kMaxOffset || size > kMaxOffset + 1 - offset) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < size;) {
        const CK_ULONG n = size - done < kChunk ? size - done : kChunk;
        const CK_ULONG at = offset + done;
        ApduCommand cmd(0x80, 0xD6, Hi(at), Lo(at), n, buffer + done, 0);
        uint16_t status = Transmit(cmd, nullptr, nullptr, nullptr, 0, 0, kCommandTimeout);
        if (status != sw::kSuccess) return StatusWordToRv(status);
        done += n;
    }
    return CKR_OK;
}
