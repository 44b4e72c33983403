// On-token SM2 keys (generation, public key, verification, encipherment, key writes) and SM3.
#include <cstring>

#include "runtime/pkcs11_vendor.h"
#include "runtime/MessageLogger.h"
#include "token/CTokenc7kVAZO.h"
#include "token/KeyIds.h"
#include "token/StatusWords.h"
#include "token/TokenOutput.h"

namespace {

constexpr CK_ULONG kGenerateTimeout = TokenChannel::kLongestCommandMs;
constexpr CK_ULONG kSm2Overhead = 96;  // C1 point without its 04, and C3
constexpr CK_ULONG kMaxPlain = 512;
// Ciphertext must stay below this limit: 512 plain bytes plus the 96-byte overhead is 608, the
// largest input SM2Decrypt accepts.
constexpr CK_ULONG kMaxCipher = 609;
constexpr CK_ULONG kSm3Piece = 512;

}  // namespace

// Key id of a key index within the table and the token's SM2 bound.
static bool Sm2KeyId(CK_BYTE keyIndex, CK_BYTE bound, CK_BYTE& kid) {
    // These are the same limits as for the RSA key ids; every caller here passes the bound for
    // CKM_SM2_KEY_PAIR_GEN.
    if (keyIndex >= kKeyIdCount || keyIndex > bound) return false;
    kid = kKeyIdTable[keyIndex];
    return true;
}

CK_RV CTokenc7kVAZO::SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE, CK_ULONG, CK_BYTE* out,
                                        CK_ULONG* outLength) {
    ForgetKeyHalves();
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    // The key is selected with tag 83 and reference 1B, where RSA generation uses 84 and 23.
    const CK_BYTE mse[4] = {0x83, 0x02, kid, 0x1B};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x01, 0xB8, 4, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    // A fixed pair, 01 00, takes the place where RSA generation sends its modulus size. The size
    // arguments are ignored, and a failure at either step gives CKR_DEVICE_ERROR.
    const CK_BYTE bits[2] = {0x01, 0x00};
    CK_BYTE answer[300];
    CK_ULONG len = sizeof answer;
    status = Transmit(ApduCommand(0x00, 0x46, 0x00, 0x00, 2, bits, 0), answer, &len, nullptr, 0, 0,
                      kGenerateTimeout);
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    return HandOutAnswer(answer, len, out, outLength);
}

CK_RV CTokenc7kVAZO::SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE* point, CK_ULONG* pointLength,
                                   CK_BYTE*, CK_ULONG* secondLength) {
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    CK_BYTE answer[300];
    CK_ULONG len = sizeof answer;
    uint16_t status = Transmit(ApduCommand(0x80, 0xE6, 0x1B, kid, 0, nullptr, 0), answer, &len,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    // Without pointLength, the call succeeds once the token answers, and the answer is not
    // checked.
    if (!pointLength) return CKR_OK;
    static const CK_BYTE kPrefix[5] = {0x51, 0x82, 0x00, 0x41, 0x04};
    if (len < sizeof kPrefix || std::memcmp(answer, kPrefix, sizeof kPrefix) != 0)
        return CKR_DEVICE_ERROR;
    // The point is returned from offset 4, so it keeps its leading 04; a 69-byte answer gives a
    // 65-byte point. The second buffer is never written, and only its length is set to zero.
    const CK_ULONG n = len - 4;
    if (secondLength) *secondLength = 0;
    if (!point) {
        *pointLength = n;
        return CKR_OK;
    }
    // A buffer too short gets nothing and learns the length it needs.
    if (*pointLength < n) {
        *pointLength = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(point, answer + 4, n);
    *pointLength = n;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLength,
                               const CK_BYTE* signature, CK_ULONG signatureLength) {
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    // The signature, together with its 9E tag and length byte, must fit in 255 bytes, so it can be
    // at most 253 bytes. The digest may hold up to 64 bytes.
    if (!digest || digestLength == 0 || digestLength > 64 || !signature || signatureLength == 0 ||
        signatureLength > 253)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE mse[7] = {0x80, 0x01, 0x52, 0x83, 0x02, kid, 0x1B};
    auto send = [&](CK_ULONG cla, CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc,
                    const CK_BYTE* d) {
        return Transmit(ApduCommand(cla, ins, p1, p2, lc, d, 0), nullptr, nullptr, nullptr, 0, 0,
                        kCommandTimeout);
    };
    // There are three steps: key selection, then the digest, then the signature under tag 9E. Any
    // failing word, whatever its cause, gives CKR_DEVICE_ERROR.
    if (send(0x00, 0x22, 0x81, 0xB6, 7, mse) != sw::kSuccess) return CKR_DEVICE_ERROR;
    if (send(0x00, 0x2A, 0x90, 0x81, digestLength, digest) != sw::kSuccess) return CKR_DEVICE_ERROR;
    std::vector<CK_BYTE> body = {0x9E, static_cast<CK_BYTE>(signatureLength)};
    body.insert(body.end(), signature, signature + signatureLength);
    if (send(0x00, 0x2A, 0x00, 0xA8, body.size(), body.data()) != sw::kSuccess)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::SM2Encrypt(CK_BYTE keyIndex, const CK_BYTE* publicPoint, const CK_BYTE* in,
                                CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) {
    if (!publicPoint || !in || !outLength || inLength == 0) return CKR_ARGUMENTS_BAD;
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    if (inLength > kMaxPlain) return CKR_DATA_LEN_RANGE;
    // With out null, the call only reports the needed length and succeeds. A short buffer gets
    // that length along with CKR_BUFFER_TOO_SMALL. For example, 100 plain bytes need 196.
    if (!out || *outLength < inLength + kSm2Overhead) {
        *outLength = inLength + kSm2Overhead;
        return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    const CK_BYTE mse[7] = {0x80, 0x01, 0xC0, 0x83, 0x02, kid, 0x1B};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x41, 0xB8, 7, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    SecureBytes answer(1024, 0);
    CK_ULONG len = answer.size();
    status = Transmit(ApduCommand(0x00, 0x2A, 0x86, 0x80, inLength, in, 0), answer.data(), &len,
                      nullptr, 0, 0, kCommandTimeout);
    // 0x6A80 is reported as a bad argument, and every other failure as a device error.
    if (status == 0x6A80) return CKR_ARGUMENTS_BAD;
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    // 04 || X || Y || C3 || C2: exactly one byte more than what the caller gets.
    if (len != 1 + inLength + kSm2Overhead || answer[0] != 0x04) return CKR_DEVICE_ERROR;
    // The leading 04 is dropped: for 100 plain bytes the token sends 197 and the caller gets 196.
    std::memcpy(out, answer.data() + 1, len - 1);
    *outLength = len - 1;
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::SM2Decrypt(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength,
                                CK_BYTE* out, CK_ULONG* outLength) {
    if (!in || !outLength) return CKR_ARGUMENTS_BAD;
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    // Accepted ciphertext is 97 to 608 bytes. The output is 96 bytes shorter, so 196 bytes need
    // 100 bytes of room, and a null out only reports that length.
    if (inLength >= kMaxCipher) return CKR_DATA_LEN_RANGE;
    if (inLength <= kSm2Overhead) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (!out || *outLength < inLength - kSm2Overhead) {
        *outLength = inLength - kSm2Overhead;
        return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    const CK_BYTE mse[7] = {0x80, 0x01, 0xC0, 0x84, 0x02, kid, 0x13};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x81, 0xB8, 7, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    // The 04 that SM2Encrypt strips is put back in front of the ciphertext.
    std::vector<CK_BYTE> body(1, 0x04);
    body.insert(body.end(), in, in + inLength);
    SecureBytes answer(1024, 0);
    CK_ULONG len = answer.size();
    status = Transmit(ApduCommand(0x00, 0x2A, 0x80, 0x86, body.size(), body.data(), 0),
                      answer.data(), &len, nullptr, 0, 0, kCommandTimeout);
    CK_RV rv = CKR_DEVICE_ERROR;
    // 0x6982 maps to CKR_USER_NOT_LOGGED_IN and 0x6A80 to CKR_ARGUMENTS_BAD. The plaintext length
    // comes from the token's answer, not from inLength.
    if (status == 0x6A80)
        rv = CKR_ARGUMENTS_BAD;
    else if (status == 0x6982)
        rv = CKR_USER_NOT_LOGGED_IN;
    else if (status == sw::kSuccess)
        rv = HandOutAnswer(answer.data(), len, out, outLength);
    return rv;
}

CK_RV CTokenc7kVAZO::SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLength) {
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    if (!point || pointLength == 0 || pointLength > 73) return CKR_ARGUMENTS_BAD;
    // The record is a length byte counting the six header bytes after it plus the point, then 0F
    // 00, then the 51 82 00 41 header that SM2ReadPubKey checks for. A 65-byte point gives a
    // length byte of 71 and a 72-byte record.
    std::vector<CK_BYTE> record = {
        static_cast<CK_BYTE>(pointLength + 6), 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41};
    record.insert(record.end(), point, point + pointLength);
    return cmdWriteKeyUpdate(kid, 0x1B, record.data(), record.size());
}

CK_RV CTokenc7kVAZO::SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLength) {
    CK_BYTE kid = 0;
    if (!Sm2KeyId(keyIndex, GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), kid)) return CKR_ARGUMENTS_BAD;
    HM_LOG_INFO("KID=%d", kid);
    if (!key || keyLength == 0 || keyLength > 38) return CKR_ARGUMENTS_BAD;
    // This uses the same layout with header 64 82 00 20 and usage 13. A 32-byte key gives a length
    // byte of 38 and a 39-byte record, and the log shows only the key id.
    SecureBytes record = {
        static_cast<CK_BYTE>(keyLength + 6), 0x0F, 0x00, 0x64, 0x82, 0x00, 0x20};
    record.insert(record.end(), key, key + keyLength);
    return cmdWriteKeyUpdate(kid, 0x13, record.data(), record.size());
}

CK_RV CTokenc7kVAZO::SM3Init() {
    // The selection uses the algorithm byte 52, also used by the SM2 signing rows, and any failure
    // gives CKR_DEVICE_ERROR.
    const CK_BYTE data[3] = {0x80, 0x01, 0x52};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x01, 0xAA, 3, data, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    return status == sw::kSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenc7kVAZO::SM3Update(const CK_BYTE* data, CK_ULONG length) {
    // Zero bytes succeed without a command, even with null data. Larger input goes out in 512-byte
    // pieces with CLA 10, so 1300 bytes take 512, 512 and 276.
    if (length == 0) return CKR_OK;
    if (!data) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < length;) {
        const CK_ULONG n = length - done < kSm3Piece ? length - done : kSm3Piece;
        uint16_t status = Transmit(ApduCommand(0x10, 0x2D, 0x83, 0x86, n, data + done, 0), nullptr,
                                   nullptr, nullptr, 0, 0, kCommandTimeout);
        if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
        done += n;
    }
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::SM3Final(CK_BYTE* digest, CK_ULONG room) {
    // This raw seven-byte command ends in zero length bytes, and it goes through BulkOnlyExchange
    // rather than Transmit.
    static const CK_BYTE kFinish[7] = {0x00, 0x2A, 0x90, 0x80, 0x00, 0x00, 0x00};
    CK_BYTE answer[48] = {};
    CK_ULONG len = sizeof answer;
    CK_RV rv = BulkOnlyExchange(kFinish, sizeof kFinish, answer, &len, kCommandTimeout, true);
    if (rv != CKR_OK) return rv;
    // The answer must be exactly the 32-byte digest followed by 90 00.
    if (len != 34 || answer[32] != 0x90 || answer[33] != 0x00) return CKR_DEVICE_ERROR;
    // The exchange has already run when digest is null or room is too small, so these returns come
    // after the token has answered.
    if (!digest) return CKR_OK;
    if (room < 32) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(digest, answer, 32);
    return CKR_OK;
}
