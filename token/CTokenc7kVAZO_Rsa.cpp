// On-token RSA keys: key slots, generation, reading the public key, the raw private
// operation and signing (RSA and SM2), with the transaction shown on the token's screen.
#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/CDigestObj.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenc7kVAZO.h"
#include "token/KeyIds.h"
#include "token/StatusWords.h"
#include "token/TokenOutput.h"

namespace {

constexpr CK_ULONG kGenerateTimeout = TokenChannel::kLongestCommandMs;
// This is the size of every fixed answer buffer here, and also the upper bound RSASign puts on
// signatureLength.
constexpr CK_ULONG kAnswerRoom = 300;
// SendSignData sends a transaction in pieces of this many bytes.
constexpr CK_ULONG kPieceSize = 1024;
constexpr CK_ULONG kSm2PrefixLength = 32;
constexpr CK_ULONG kCommandTimeout = CTokenc7kVAZO::kCommandTimeout;

enum class HostHash { None, MD5, SHA1, SHA256, SHA384, SHA512, SM3 };

// alg goes into the 80 01 field of the signing key selection, and keyRef follows the key id.
// digestLength is the exact input length required when the caller passes the digest itself.
struct SignRow {
    CK_MECHANISM_TYPE mechanism;
    HostHash hash;
    CK_ULONG digestLength;
    CK_BYTE alg;
    CK_BYTE keyRef;
};

// The first match by mechanism wins. CKM_RSA_PKCS never hashes and takes a 36-byte input. Both SM2
// mechanisms share the same values, so each is hashed with SM3 when hashing is done on the host.
constexpr SignRow kSignTable[] = {
    {CKM_RSA_PKCS, HostHash::None, 36, 0x72, 0x23},
    {CKM_MD5_RSA_PKCS, HostHash::MD5, 16, 0x32, 0x23},
    {CKM_SHA1_RSA_PKCS, HostHash::SHA1, 20, 0x12, 0x23},
    {CKM_SHA256_RSA_PKCS, HostHash::SHA256, 32, 0xF2, 0x23},
    {CKM_SHA384_RSA_PKCS, HostHash::SHA384, 48, 0xC2, 0x23},
    {CKM_SHA512_RSA_PKCS, HostHash::SHA512, 64, 0xE2, 0x23},
    {CKM_SM2_SIGN_VERIFY, HostHash::SM3, 32, 0x52, 0x13},
    {CKM_SM2_SM3_SIGN_VERIFY, HostHash::SM3, 32, 0x52, 0x13},
};

// Returns null for HostHash::None, a case MakeSignDigest never asks for.
std::unique_ptr<CDigestObj> MakeDigest(HostHash hash) {
    switch (hash) {
        case HostHash::MD5:
            return std::make_unique<CMD5Obj>();
        case HostHash::SHA1:
            return std::make_unique<CSHA1Obj>();
        case HostHash::SHA256:
            return std::make_unique<CSHA256Obj>();
        case HostHash::SHA384:
            return std::make_unique<CSHA384Obj>();
        case HostHash::SHA512:
            return std::make_unique<CSHA512Obj>();
        case HostHash::SM3:
            return std::make_unique<CSM3Obj>();
        case HostHash::None:
            break;
    }
    return nullptr;
}

}  // namespace

CK_BYTE CTokenc7kVAZO::GetMaxKeyIndex(CK_MECHANISM_TYPE mechanism) {
    // The number of indexes the token information record carries, capped at the key-id
    // table; the table's size while the store has not told it.
    CK_BYTE count = m_keyIndexSource ? m_keyIndexSource(mechanism) : 0;
    return count == 0 || count > kKeyIdCount ? kKeyIdCount : count;
}

// Probes the nine index bytes from 09 down to 01 and keeps i + 1 for the first that succeeds. If
// 09 to 06 fail and 05 answers, the count is 5 and is cached. A vendor error returns 0x87 without
// caching, and a result of zero is not cached either, so a later call probes again.
CK_BYTE CTokenc7kVAZO::ProbeKeyIndexCount() {
    if (m_keyIndexCount != 0) return m_keyIndexCount;
    static const CK_BYTE kProbe[9] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    for (int i = 8; i >= 0; --i) {
        ApduCommand cmd(0x80, 0xE6, 0x2A, kProbe[i], 0, nullptr, 0);
        CK_BYTE answer[kAnswerRoom];
        CK_ULONG len = sizeof answer;
        uint16_t status = Transmit(cmd, answer, &len, nullptr, 0, 0, kCommandTimeout);
        if (status == sw::kSuccess) {
            m_keyIndexCount = static_cast<CK_BYTE>(i + 1);
            return m_keyIndexCount;
        }
        if (status == sw::kVendorError) return 0x87;
    }
    return 0;
}

// Key id of a key index, refusing an index past the table or the token's bound.
static bool KeyIdOf(CK_BYTE keyIndex, CK_BYTE bound, CK_BYTE& kid) {
    // The index must be below the table size and must not exceed bound; both tests apply.
    if (keyIndex >= kKeyIdCount || keyIndex > bound) return false;
    kid = kKeyIdTable[keyIndex];
    return true;
}

CK_RV CTokenc7kVAZO::RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE, CK_ULONG modulusBits,
                                        const CK_BYTE*, CK_ULONG, CK_BYTE* out,
                                        CK_ULONG* outLength) {
    ForgetKeyHalves();
    // 512 is refused. The size goes out as two big-endian bytes, so zero and anything over 0xFFFF
    // are refused too; for example, 2048 goes out as 08 00.
    if (modulusBits == 512 || modulusBits == 0 || modulusBits > 0xFFFF) return CKR_ARGUMENTS_BAD;
    CK_BYTE kid = 0;
    if (!KeyIdOf(keyIndex, GetMaxKeyIndex(0), kid)) return CKR_ARGUMENTS_BAD;
    const CK_BYTE mse[4] = {0x84, 0x02, kid, 0x23};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x01, 0xB8, 4, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    const CK_BYTE bits[2] = {static_cast<CK_BYTE>(modulusBits >> 8),
                             static_cast<CK_BYTE>(modulusBits)};
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    status = Transmit(ApduCommand(0x00, 0x46, 0x00, 0x00, 2, bits, 0), answer, &len, nullptr, 0, 0,
                      kGenerateTimeout);
    // Unlike the key selection, whose word is mapped, a failed generation always gives
    // CKR_DEVICE_ERROR. The answer is passed on without being parsed.
    if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    return HandOutAnswer(answer, len, out, outLength);
}

CK_RV CTokenc7kVAZO::RSAWritePubKey(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) {
    // RSA keys reach the token only through the import commands.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenc7kVAZO::RSAWritePrvKey(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_ULONG, const CK_BYTE*,
                                    const CK_BYTE*, const CK_BYTE*, const CK_BYTE*, const CK_BYTE*,
                                    const CK_BYTE*, const CK_BYTE*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// In the answer, byte 1 is the exponent length l1 and the exponent starts at byte 2. A big-endian
// modulus length l2 sits at 4 + l1, and the modulus starts at 6 + l1. Both parts are handed out in
// reversed byte order.
CK_RV CTokenc7kVAZO::RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE* modulus, CK_ULONG* modulusLength,
                                   CK_BYTE* exponent, CK_ULONG* exponentLength, CK_BYTE) {
    CK_BYTE kid = 0;
    if (!KeyIdOf(keyIndex, GetMaxKeyIndex(0), kid)) return CKR_ARGUMENTS_BAD;
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    uint16_t status = Transmit(ApduCommand(0x80, 0xE6, 0x2B, kid, 0, nullptr, 0), answer, &len,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    if (len < 6) return CKR_DEVICE_ERROR;
    const CK_ULONG l1 = answer[1];
    if (len < 6 + l1) return CKR_DEVICE_ERROR;
    const CK_ULONG l2 = static_cast<CK_ULONG>(answer[4 + l1]) << 8 | answer[5 + l1];
    // Example: l1 = 3 with bytes 01 00 at offsets 7 and 8 gives l2 = 256, so the answer must hold
    // at least 265 bytes.
    if (len < 6 + l1 + l2) return CKR_DEVICE_ERROR;
    CK_RV rv = CKR_OK;
    // Both lengths are reported before the room check, and nothing is copied when either buffer is
    // too short. A null buffer with its length pointer only asks for the length.
    if ((exponent && exponentLength && *exponentLength < l1) ||
        (modulus && modulusLength && *modulusLength < l2))
        rv = CKR_BUFFER_TOO_SMALL;
    if (exponentLength) *exponentLength = l1;
    if (modulusLength) *modulusLength = l2;
    if (rv != CKR_OK) return rv;
    if (exponent && exponentLength) std::reverse_copy(answer + 2, answer + 2 + l1, exponent);
    if (modulus && modulusLength) std::reverse_copy(answer + 6 + l1, answer + 6 + l1 + l2, modulus);
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength,
                                     CK_BYTE* out, CK_ULONG* outLength) {
    if (!in || inLength == 0 || inLength > 0xFFFF) return CKR_ARGUMENTS_BAD;
    CK_BYTE kid = 0;
    if (!KeyIdOf(keyIndex, GetMaxKeyIndex(0), kid)) return CKR_ARGUMENTS_BAD;
    const CK_BYTE mse[7] = {0x80, 0x01, 0x80, 0x84, 0x02, kid, 0x23};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x81, 0xB8, 7, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);

    // The area is twice the usual room. The first answer is limited to kAnswerRoom, and the rest
    // is kept for later answers.
    SecureBytes answer(2 * kAnswerRoom);
    CK_ULONG received = kAnswerRoom;
    status = Transmit(ApduCommand(0x00, 0x2A, 0x80, 0x86, inLength, in, 0), answer.data(),
                      &received, nullptr, 0, 0, kCommandTimeout);
    // Bytes that come with a 61xx answer are the first part of the result.
    if (status != sw::kSuccess && (status & 0xFF00) != 0x6100) received = 0;
    // After the prompt, status holds the final word, and only CKR_OK or CKR_PIN_INCORRECT go on to
    // read the result.
    if (status == sw::kWaitForButton) {
        GetLangID();
        CK_RV rv = m_prompt.PressConfirm("sign", &status);
        if (rv == CKR_CANCEL || rv == kVendorErrorRv) return rv;
        if (rv != CKR_OK && rv != CKR_PIN_INCORRECT) return rv;
    }
    // This word, whether it arrives directly or after the prompt, leads to one fetch whose answer
    // may fill the whole 600-byte area.
    if (status == 0x6982) {
        // The token hands the result out once: fetch it whole, then apply the caller's room.
        received = answer.size();
        status = Transmit(ApduCommand(0x80, 0x5E, 0x00, 0x00, 0, nullptr, 0), answer.data(),
                          &received, nullptr, 0, 0, kCommandTimeout);
        if (status != sw::kSuccess && (status & 0xFF00) != 0x6100) received = 0;
    }
    // Each GET RESPONSE must bring bytes; the area bounds how many rounds there can be.
    for (int rounds = 0; (status & 0xFF00) == 0x6100; ++rounds) {
        const CK_BYTE more = static_cast<CK_BYTE>(status);
        // The low byte of a 61xx word is the count still waiting. Example: with 256 bytes received
        // and 6144, the next request asks for 0x44 = 68 bytes and places them at offset 256,
        // making 324. A zero count, a ninth round, or an overflow of the area is a device error.
        if (more == 0 || rounds >= 8 || received + more > answer.size()) return CKR_DEVICE_ERROR;
        const CK_BYTE getResponse[5] = {0x00, 0xC0, 0x00, 0x00, more};
        CK_ULONG len = more;
        status = TransmitRaw(getResponse, sizeof getResponse, answer.data() + received, &len,
                             kCommandTimeout);
        // Bytes are counted only when the answer's word is success or another 61xx.
        if (status == sw::kSuccess || (status & 0xFF00) == 0x6100) received += len;
    }
    CK_RV rv = CKR_DEVICE_ERROR;
    if (status == sw::kSuccess) {
        // These branches only log; HandOutAnswer decides the result from out and outLength.
        if (outLength && !out)
            HM_LOG_ERROR(" NULL *pulOutLen is %d, ulRetLen is %d", static_cast<int>(*outLength),
                         static_cast<int>(received));
        else if (outLength && *outLength < received)
            HM_LOG_ERROR("*pulOutLen is %d, ulRetLen is %d", static_cast<int>(*outLength),
                         static_cast<int>(received));
        rv = HandOutAnswer(answer.data(), received, out, outLength);
    } else {
        HM_LOG_ERROR("CKR_DEVICE_ERROR");
    }
    return rv;
}

// Returns null for a mechanism not in the table, which RSASign reports as CKR_MECHANISM_INVALID.
static const SignRow* FindSignRow(CK_MECHANISM_TYPE mechanism) {
    for (const SignRow& row : kSignTable)
        if (row.mechanism == mechanism) return &row;
    return nullptr;
}

// The digest the token signs: the data as given, or its hash made here.
static CK_RV MakeSignDigest(const SignRow& row, const CK_BYTE* data, CK_ULONG dataLength,
                            bool bHashOnHost, std::vector<CK_BYTE>* digest) {
    // Without a host hash, the input must already be the digest, at exactly the row's length: 32
    // bytes for the SHA-256 row and 36 for CKM_RSA_PKCS.
    if (row.hash == HostHash::None || !bHashOnHost) {
        if (dataLength != row.digestLength) return CKR_DATA_LEN_RANGE;
        digest->assign(data, data + dataLength);
        return CKR_OK;
    }
    // With host hashing, every input byte is hashed, including an SM2 caller's 32-byte prefix, and
    // the digest takes the hash object's length.
    std::unique_ptr<CDigestObj> hash = MakeDigest(row.hash);
    hash->Init();
    hash->Update(data, dataLength);
    digest->resize(hash->GetDigestLen());
    hash->Final(digest->data());
    return CKR_OK;
}

// The data to sign: a transaction in pieces for the screen, or the digest alone.
static uint16_t SendSignData(CTokenc7kVAZO& token, bool sm2, bool transaction, const CK_BYTE* data,
                             CK_ULONG dataLength, const std::vector<CK_BYTE>& digest) {
    auto send = [&](CK_ULONG cla, CK_ULONG p2, const CK_BYTE* bytes, CK_ULONG length) {
        return token.Transmit(ApduCommand(cla, 0x2A, 0x90, p2, length, bytes, 0), nullptr, nullptr,
                              nullptr, 0, 0, kCommandTimeout);
    };
    if (!transaction) {
        HM_LOG_HEX("no display on screen , to hash data:", digest.data(), digest.size());
        // Without a transaction, the digest goes out alone with P2 81.
        return send(0x00, 0x81, digest.data(), digest.size());
    }
    // The transaction goes out whole in pieces for the screen: RSA then sends the digest, SM2
    // ends with the last piece.
    if (sm2) {
        HM_LOG_INFO("to hash data SM2: %lu bytes", dataLength);
    } else {
        HM_LOG_INFO("to hash data RSA : %lu bytes", dataLength);
    }
    uint16_t status = sw::kSuccess;
    // Sending stops at the first failing piece. Pieces carry CLA 10, except the last piece of an
    // SM2 transaction, which carries 00. For example, 2500 bytes go out as 1024, 1024 and 452, and
    // for RSA the digest then follows with CLA 00.
    for (CK_ULONG done = 0; done < dataLength && status == sw::kSuccess;) {
        const CK_ULONG n = std::min(kPieceSize, dataLength - done);
        const bool lastOfSm2 = sm2 && done + n == dataLength;
        status = send(lastOfSm2 ? 0x00 : 0x10, 0x80, data + done, n);
        done += n;
    }
    if (!sm2 && status == sw::kSuccess) status = send(0x00, 0x80, digest.data(), digest.size());
    return status;
}

// The signature, after the press-confirm step when the token waits for its button.
static CK_RV FetchSignature(CTokenc7kVAZO& token, TokenPrompt& prompt, CK_ULONG signatureLength,
                            CK_BYTE* signature, CK_ULONG* signatureLengthInOut) {
    // The first request asks for signatureLength bytes as Le, and a vendor error maps to
    // kVendorErrorRv.
    CK_BYTE answer[kAnswerRoom];
    CK_ULONG len = sizeof answer;
    uint16_t status =
        token.Transmit(ApduCommand(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, signatureLength), answer,
                       &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status == sw::kWaitForButton) {
        uint16_t finalSw = 0;
        CK_RV rv = prompt.PressConfirm("common sign", &finalSw);
        // Here every prompt result other than CKR_OK is returned, CKR_PIN_INCORRECT included, and
        // the final word the prompt reports is not used.
        if (rv != CKR_OK) return rv;
        // The token hands the signature out once: fetch it whole, then apply the caller's room.
        len = sizeof answer;
        status = token.Transmit(ApduCommand(0x80, 0x38, 0x00, 0x00, 0, nullptr, 0), answer, &len,
                                nullptr, 0, 0, kCommandTimeout);
        if (status != sw::kSuccess) return CKR_DEVICE_ERROR;
    } else if (status != sw::kSuccess) {
        return CKR_DEVICE_ERROR;
    }
    HM_LOG_HEX("ret signature:", answer, len);
    return HandOutAnswer(answer, len, signature, signatureLengthInOut);
}

CK_RV CTokenc7kVAZO::RSASign(const CK_MECHANISM* mechanism, CK_BYTE keyIndex,
                             CK_ULONG signatureLength, const CK_BYTE* data, CK_ULONG dataLength,
                             CK_BYTE* signature, CK_ULONG* signatureLengthInOut, bool bHashOnHost) {
    GetLangID();
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    const SignRow* row = FindSignRow(mechanism->mechanism);
    if (!row) return CKR_MECHANISM_INVALID;
    const bool sm2 = row->hash == HostHash::SM3;
    // SM2 signatures are always fetched as 64 bytes, whatever the caller passed.
    if (sm2) signatureLength = 64;
    CK_BYTE kid = 0;
    // signatureLength may not exceed kAnswerRoom, the size of the buffer FetchSignature reads
    // into.
    if (!KeyIdOf(keyIndex, GetMaxKeyIndex(0), kid) || signatureLength == 0 || dataLength == 0 ||
        !data || signatureLength > kAnswerRoom)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> digest;
    CK_RV rv = MakeSignDigest(*row, data, dataLength, bHashOnHost, &digest);
    if (rv != CKR_OK) return rv;
    // SM2 data begins with the 32-byte Z; the message follows it.
    if (sm2 && bHashOnHost && dataLength < kSm2PrefixLength) return CKR_DATA_LEN_RANGE;

    // Asked before the token is: a transaction that cannot be read safely is not signed, since
    // it would be signed without the screen.
    const CK_ULONG prefix = sm2 && bHashOnHost ? kSm2PrefixLength : 0;
    // Only host-hashed data is parsed, and the SM2 prefix is skipped: 100 bytes of SM2 data give
    // 68 bytes to parse from offset 32. A result of zero means a plain digest signature; any other
    // value except kRefused means a transaction shown in pieces.
    const int check = bHashOnHost ? ParseTransactionXml(1, data + prefix, dataLength - prefix) : 0;
    if (check == TransactionText::kRefused) return CKR_DATA_INVALID;
    const bool transaction = check != 0;

    // The key selection uses the row's alg byte and key reference. It comes after all the checks,
    // so a refused transaction never reaches the token.
    const CK_BYTE mse[7] = {0x80, 0x01, row->alg, 0x84, 0x02, kid, row->keyRef};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x41, 0xB6, 7, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);

    // Any failed piece stops the signing before the signature is requested.
    if (SendSignData(*this, sm2, transaction, data, dataLength, digest) != sw::kSuccess) {
        HM_LOG_ERROR("xml -hash  im_TransmitAPDU error ");
        return CKR_DEVICE_ERROR;
    }
    return FetchSignature(*this, m_prompt, signatureLength, signature, signatureLengthInOut);
}

CK_RV CTokenc7kVAZO::cmdWriteKeyUpdate(CK_BYTE keyId, CK_BYTE usage, const CK_BYTE* data,
                                       CK_ULONG length) {
    // This runs before the argument check, so a rejected write still forgets the key halves.
    ForgetKeyHalves();
    // Key material is never written to the log; the header and length are.
    HM_LOG_INFO("bKeyID = 0x%08X ,nUsage = 0x%08X,nKeyLen = 0x%08lX", keyId, usage, length);
    // The write takes one to 255 bytes; usage goes in P1 and keyId in P2.
    if (!data || length == 0 || length > 255) return CKR_ARGUMENTS_BAD;
    uint16_t status = Transmit(ApduCommand(0x80, 0x3C, usage, keyId, length, data, 0), nullptr,
                               nullptr, nullptr, 0, 0, kCommandTimeout);
    return StatusWordToRv(status);
}
