// Status words of the token and the results of the send path, and how token commands turn a
// status word into a CK_RV.
#pragma once

#include <cstdint>

#include "runtime/pkcs11.h"

namespace sw {
constexpr uint16_t kSuccess = 0x9000;
constexpr uint16_t kWaitForButton = 0x9001;  // the token waits for OK or Cancel
constexpr uint16_t kVendorError = 0x6F87;    // passed up as kVendorErrorRv
constexpr uint16_t kNoEncryption = 0x6D00;   // key exchange: token without APDU encryption
constexpr uint16_t kFormatRefused = 0x6F89;
// Results of the send path itself, never a token's answer.
constexpr uint16_t kExchangeFailed = 0xFFFF;  // exchange failed or fewer than 2 bytes came back
constexpr uint16_t kSerializeFailed = 0xFFFE;
constexpr uint16_t kBufferTooSmall = 0xFFFD;  // the caller's response buffer is too small
constexpr uint16_t kLockFailed = 0xFFFC;      // the token lock could not be had: nothing was sent
}  // namespace sw

// The vendor CK_RV of status word 6F87.
constexpr CK_RV kVendorErrorRv = 0x80466F87UL;

// The convention every token command shares: 9000 is success, 6F87 the vendor result, a token
// lock not had CKR_CANT_LOCK, and any other word (the send path's own results included) the
// command's own failure value. A status word never reaches a caller as it stands: it is no
// PKCS#11 return code.
CK_RV StatusWordToRv(uint16_t statusWord, CK_RV otherwise = CKR_DEVICE_ERROR);
