// Token information: serial, model, mechanisms and the PIN retry counters and flags.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "token/CTokenc7kVAZO.h"
#include "token/PinInfoRecord.h"
#include "token/StatusWords.h"

namespace {

// PIN flags from a retry counter: none left locks, all left clears, one left is the final
// try, anything else is a low count. The last two leave the other bits as they were.
CK_FLAGS ApplyRetryFlags(CK_FLAGS flags, uint8_t max, uint8_t left, CK_FLAGS countLow,
                         CK_FLAGS finalTry, CK_FLAGS locked) {
    if (left == 0) return (flags & ~(countLow | finalTry)) | locked;
    if (left == max) return flags & ~(countLow | finalTry | locked);
    if (left == 1) return flags | finalTry;
    return flags | countLow;
}

}  // namespace

CK_RV CTokenc7kVAZO::GetSerialNumber(CK_BYTE* serial) {
    MessageLoggerFuncInOut trace("GetSerialNumber");
    if (!serial) return CKR_ARGUMENTS_BAD;
    ApduCommand cmd(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    CK_ULONG len = 8;
    uint16_t status = Transmit(cmd, serial, &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kSuccess && len != 8) return CKR_DEVICE_ERROR;
    return StatusWordToRv(status);
}

CK_RV CTokenc7kVAZO::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    const CK_ULONG n = m_mechanisms.size();
    if (!list) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (const auto& entry : m_mechanisms) list[i++] = entry.first;
    *count = n;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    auto it = m_mechanisms.find(type);
    if (it == m_mechanisms.end()) return CKR_MECHANISM_INVALID;
    *info = it->second;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::GetModelName(char* out) {
    static const char kModel[] = "Corvinlet7700";
    if (!out) return CKR_ARGUMENTS_BAD;
    std::memcpy(out, kModel, sizeof kModel - 1);
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::cmdGetPinErrCount(CK_BYTE pinKind, CK_BYTE* out) {
    MessageLoggerFuncInOut trace("cmdGetPinErrCount");
    if (!out) return CKR_ARGUMENTS_BAD;
    const CK_BYTE data[2] = {static_cast<CK_BYTE>(pinKind == 0 ? 0x11 : 0x12), 0x0B};
    ApduCommand cmd(0x80, 0xFC, 0x04, 0x00, 2, data, 1);
    CK_ULONG len = 1;
    uint16_t status = Transmit(cmd, out, &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kSuccess && len != 1) return CKR_DEVICE_ERROR;
    return StatusWordToRv(status);
}

CK_RV CTokenc7kVAZO::GetPinInfo(PinInfoRecord* info) {
    MessageLoggerFuncInOut trace("GetPinInfo");
    if (!info) return CKR_ARGUMENTS_BAD;
    CK_BYTE counter = 0;
    CK_RV rv = cmdGetPinErrCount(0, &counter);
    if (rv != CKR_OK) return rv;
    uint8_t max = counter >> 4, left = counter & 0x0F;
    // A count above its maximum is nonsense from the token; read it as the maximum.
    if (left > max) left = max;
    CK_FLAGS flags = ApplyRetryFlags(m_tokenInfo.flags, max, left, CKF_USER_PIN_COUNT_LOW,
                                     CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    // This driver refuses every SO PIN path (verify, change, initialise), so the token is not
    // asked for the SO PIN's counter: it reads as locked with no tries, which is what a caller
    // gets from it.
    flags = ApplyRetryFlags(flags, 0, 0, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY,
                            CKF_SO_PIN_LOCKED);
    info->bUserPinMaxRetries = max;
    info->bUserPinCurCounter = left;
    info->bSOPinMaxRetries = 0;
    info->bSOPinCurCounter = 0;
    m_tokenInfo.flags = flags;
    info->flags = flags;
    return CKR_OK;
}
