// The public half of a key slot as the check before a key's use reads it: C19 for an RSA key,
// C20 for an SM2 key. A refusal of the token means the slot holds no such key, told apart from
// a command that never got an answer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/pkcs11_vendor.h"
#include "token/CTokenc7kVAZO.h"
#include "token/KeyIds.h"
#include "token/StatusWords.h"

namespace {

constexpr CK_ULONG kAnswerRoom = 300;
constexpr CK_BYTE kSm2Prefix[5] = {0x51, 0x82, 0x00, 0x41, 0x04};

bool IsTokensAnswer(uint16_t statusWord) {
    return statusWord != sw::kExchangeFailed && statusWord != sw::kSerializeFailed &&
           statusWord != sw::kBufferTooSmall && statusWord != sw::kLockFailed;
}

// [tag][L1][exponent, L1 bytes][2 bytes][L2, big-endian][modulus, L2 bytes, least significant
// first]: the modulus most significant byte first.
bool RsaModulus(const CK_BYTE* answer, CK_ULONG length, std::vector<CK_BYTE>* half) {
    if (length < 6) return false;
    const CK_ULONG l1 = answer[1];
    if (length < 6 + l1) return false;
    const CK_ULONG l2 = static_cast<CK_ULONG>(answer[4 + l1]) << 8 | answer[5 + l1];
    if (l2 == 0 || length < 6 + l1 + l2) return false;
    half->assign(answer + 6 + l1, answer + 6 + l1 + l2);
    std::reverse(half->begin(), half->end());
    return true;
}

// 51 82 00 41 04 X Y: the point from its 04 on.
bool Sm2Point(const CK_BYTE* answer, CK_ULONG length, std::vector<CK_BYTE>* half) {
    if (length != sizeof(kSm2Prefix) + 64 ||
        std::memcmp(answer, kSm2Prefix, sizeof(kSm2Prefix)) != 0)
        return false;
    half->assign(answer + 4, answer + length);
    return true;
}

}  // namespace

CK_RV CTokenc7kVAZO::ReadKeyHalf(KeyHalfKind kind, CK_BYTE keyIndex, std::vector<CK_BYTE>* half) {
    const bool sm2 = kind == KeyHalfKind::Sm2;
    const CK_BYTE bound = GetMaxKeyIndex(sm2 ? CKM_SM2_KEY_PAIR_GEN : 0);
    if (half == nullptr) return CKR_ARGUMENTS_BAD;
    if (keyIndex >= kKeyIdCount || keyIndex > bound) return CKR_KEY_HANDLE_INVALID;
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG length = sizeof answer;
    const uint16_t status =
        Transmit(ApduCommand(0x80, 0xE6, sm2 ? 0x1B : 0x2B, kKeyIdTable[keyIndex], 0, nullptr, 0),
                 answer, &length, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status != sw::kSuccess) {
        return IsTokensAnswer(status) ? CKR_KEY_HANDLE_INVALID : StatusWordToRv(status);
    }
    const bool parsed = sm2 ? Sm2Point(answer, length, half) : RsaModulus(answer, length, half);
    return parsed ? CKR_OK : CKR_DEVICE_ERROR;
}
