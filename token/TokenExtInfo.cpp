// The extended token information and the MF parameter block of the token interface.
#include "token/TokenExtInfo.h"

#include <mbedtls/md5.h>

#include <cstring>

#include "token/ApduCommand.h"
#include "token/CTokenBase.h"
#include "token/StatusWords.h"

namespace {
// Timeout handed to Transmit for the extended-information command below.
constexpr CK_ULONG kExtInfoTimeout = 10000;

// The applications the slot looks for when it chooses a store, in its order. For the display
// token any one that selects means a store application is present.
constexpr CK_BYTE kStoreApplications[3][16] = {
    {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5', 0, 0, 0, 0},
    {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'K', '-', 'V', 'Z', 'P', 'K', 0, 0},
    {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03, 0, 0, 0, 0, 0, 0, 0},
};

// Reads four bytes, most significant first: {0x00, 0x00, 0x01, 0x02} gives 258.
uint32_t BigEndian32(const CK_BYTE* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

// The application probe never fails the call. The ATR, serial and parsed ATR info each return on
// their first error. A failed or oddly sized answer to the extended command only leaves the
// defaults.
CK_RV CTokenBase::GetTokenExtInfo(TokenExtInfo* info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    bool hasApplication = false;
    for (const auto& aid : kStoreApplications) {
        if (SelectPKIApp(aid, sizeof(aid)) == CKR_OK) {
            hasApplication = true;
            break;
        }
    }
    // The loop stops at the first application that selects; when none does, storeKind is 4.
    info->storeKind = hasApplication ? 1 : 4;

    // atrLength carries the capacity in and the reported length out, and info->atrLength is set
    // again after GetAtr even when it fails.
    CK_ULONG atrLength = sizeof(info->atr);
    info->atrLength = atrLength;
    CK_RV rv = GetAtr(info->atr, &atrLength);
    info->atrLength = atrLength;
    if (rv != CKR_OK) return rv;
    rv = GetSerialNumber(info->serial);
    if (rv != CKR_OK) return rv;
    info->serialLength = 8;
    rv = ParseAtrInfo(info->atrInfo, info->atr, atrLength);
    if (rv != CKR_OK) return rv;

    // These defaults stay when the command fails or answers with neither 4 nor 5 bytes.
    info->version = 255;
    info->infoWord = 0xFFFFFFFFUL;
    ApduCommand command(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0);
    CK_BYTE answer[5] = {};
    CK_ULONG length = sizeof(answer);
    uint16_t statusWord = Transmit(command, answer, &length, nullptr, 0, 0, kExtInfoTimeout);
    if (statusWord == sw::kSuccess) {
        // Five bytes give the version, then the word; four give the word alone, and the version
        // stays 255.
        if (length == 5) {
            info->version = answer[0];
            info->infoWord = BigEndian32(answer + 1);
        } else if (length == 4) {
            info->infoWord = BigEndian32(answer);
        }
    }
    return CKR_OK;
}

CK_RV CTokenBase::WriteTokenParam(const CK_BYTE* data, CK_ULONG length) {
    TokenExtInfo info;
    memset(&info, 0, sizeof(info));
    CK_RV rv = GetTokenExtInfo(&info);
    if (rv != CKR_OK) return rv;
    // When no store application was found, nothing is written and the call succeeds.
    if (info.storeKind == 4) return CKR_OK;
    CK_BYTE block[16] = {};
    CK_ULONG blockLength = 0;
    if (data) {
        // The MD5 digest of data becomes the block; null data sends an empty block of length 0.
        if (mbedtls_md5_ret(data, length, block) != 0) return CKR_FUNCTION_FAILED;
        // Each digest byte is capped at 254, so 0xFF becomes 0xFE.
        for (CK_BYTE& b : block) {
            if (b > 254) b = 254;
        }
        blockLength = sizeof(block);
    }
    return cmdSetMFParam(block, blockLength);
}
