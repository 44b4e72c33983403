// Small commands around the real work: application selection, random bytes, the ATR, the
// PIN retry counter, the symmetric-cipher probes and the step after claiming the interface.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

struct GuoMiRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

// These rows, like the SCB2 rows below, are added to the mechanism list only when the matching
// probe returns CKR_OK.
constexpr GuoMiRow kSsf33Rows[] = {
    {0x80000021, 128, 128, 0x10001},
    {0x80000023, 16, 16, 0x60301},
    {0x80000024, 16, 16, 0x60301},
    {0x80000025, 16, 16, 0x60301},
};
constexpr GuoMiRow kScb2Rows[] = {
    {0x80000029, 128, 128, 0x10001},
    {0x8000002A, 32, 32, 0x60301},
    {0x8000002B, 32, 32, 0x60301},
    {0x8000002C, 32, 32, 0x60301},
};

}  // namespace

CK_RV CTokenc7kVAZO::UnsupportedCommand() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenc7kVAZO::IgnoredOp(void*) { return CKR_OK; }

CK_RV CTokenc7kVAZO::SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLength) {
    if (!aid || aidLength == 0 || aidLength > 255) return CKR_ARGUMENTS_BAD;
    ApduCommand cmd(0x00, 0xA4, 0x04, 0x00, aidLength, aid, 0);
    uint16_t status = Transmit(cmd, nullptr, nullptr, nullptr, 0, 0, kCommandTimeout);
    // Any failing word is mapped by StatusWordToRv, with CKR_TOKEN_NOT_RECOGNIZED passed as its
    // second argument.
    return StatusWordToRv(status, CKR_TOKEN_NOT_RECOGNIZED);
}

// Fills out using requests of at most eight bytes, so 20 bytes take three requests of 8, 8 and 4.
// A success that brings a different count is a device error. On failure, bytes already fetched
// stay in out.
CK_RV CTokenc7kVAZO::GenerateRandom(CK_BYTE* out, CK_ULONG length) {
    if (!out || length == 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < length;) {
        const CK_ULONG n = length - done < 8 ? length - done : 8;
        const CK_BYTE command[5] = {0x00, 0x84, 0x00, 0x00, static_cast<CK_BYTE>(n)};
        CK_ULONG len = n;
        uint16_t status = TransmitRaw(command, sizeof command, out + done, &len, kCommandTimeout);
        if (status == sw::kSuccess && len != n) return CKR_DEVICE_ERROR;
        if (status != sw::kSuccess) return StatusWordToRv(status);
        done += n;
    }
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::GetAtr(CK_BYTE* atr, CK_ULONG* atrLength) {
    static const CK_BYTE kCommand[5] = {0x80, 0xFC, 0x03, 0x00, 0x11};
    CK_BYTE answer[32] = {};
    CK_ULONG len = sizeof answer;
    CK_RV rv = BulkOnlyExchange(kCommand, sizeof kCommand, answer, &len, 20000, true);
    // The exchange runs even when atrLength is null. Its error is returned if there is one;
    // otherwise the call is a bad argument.
    if (!atrLength) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK) return rv;
    // The caller's room bounds the copy, whatever the token sent.
    if (len > *atrLength) len = *atrLength;
    // The length is cut to both the caller's room and the local answer. With a null atr, only the
    // length is reported.
    if (len > sizeof answer) len = sizeof answer;
    if (atr) std::memcpy(atr, answer, len);
    *atrLength = len;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::cmdTokenControl(CK_ULONG userType, CK_ULONG* tries) {
    // The counter is read after selecting file 2001, and a failed selection is returned as it is.
    CK_RV rv = cmdSelectFile(0x2001);
    if (rv != CKR_OK) return rv;
    // 0x11 goes out for any user type other than CKU_SO, and 0x12 for CKU_SO.
    const CK_BYTE data[2] = {static_cast<CK_BYTE>(userType != CKU_SO ? 0x11 : 0x12), 0x0B};
    ApduCommand cmd(0x80, 0xFC, 0x04, 0x00, 2, data, 0);
    CK_BYTE answer[3] = {};
    CK_ULONG len = sizeof answer;
    uint16_t status = Transmit(cmd, answer, &len, nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess || len < 1) return CKR_GENERAL_ERROR;
    // Only the low four bits count, so 0x35 gives 5 and the result ranges from 0 to 15.
    if (tries) *tries = answer[0] & 0x0F;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::TestGuoMiMechanism() {
    struct Probe {
        CK_RV (CTokenc7kVAZO::*test)();
        const GuoMiRow* rows;
        size_t count;
    };
    const Probe probes[] = {
        {&CTokenc7kVAZO::cmdTestSSF33, kSsf33Rows, sizeof kSsf33Rows / sizeof kSsf33Rows[0]},
        {&CTokenc7kVAZO::cmdTestSCB2, kScb2Rows, sizeof kScb2Rows / sizeof kScb2Rows[0]},
    };
    for (const Probe& probe : probes) {
        CK_RV rv = (this->*probe.test)();
        // A device error ends the probing at once and keeps any rows an earlier probe added. Other
        // failures only skip this probe's rows.
        if (rv == CKR_DEVICE_ERROR) return rv;
        if (rv != CKR_OK) continue;
        for (size_t i = 0; i < probe.count; ++i) {
            const GuoMiRow& row = probe.rows[i];
            m_mechanisms.emplace(row.type,
                                 CK_MECHANISM_INFO{row.minKeySize, row.maxKeySize, row.flags});
        }
    }
    CK_BYTE info[2] = {};
    // ParseAtrInfo always returns CKR_OK, so the call ends in CKR_OK unless a probe gave a device
    // error.
    return ParseAtrInfo(info, nullptr, 0);
}

uint16_t CTokenc7kVAZO::After_claim_interface() {
    static const CK_BYTE kCommand[5] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    CK_BYTE answer[32] = {};
    CK_ULONG len = sizeof answer;
    // The exchange's result is not checked; only the answer length decides. A two-byte answer of
    // 90 00 yields 0x9000, and a length under 2 yields kExchangeFailed.
    BulkOnlyExchange(kCommand, sizeof kCommand, answer, &len, 500, true);
    if (len < 2 || len > sizeof answer) return sw::kExchangeFailed;
    return static_cast<uint16_t>(answer[len - 2] << 8 | answer[len - 1]);
}
