// Secure messaging of the display token: the key exchange and the padding and session
// cipher of every APDU and answer.
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <vector>

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "token/CTokenc7kVAZO.h"
#include "crypto/SessionCipher.h"
#include "token/StatusWords.h"

namespace {

// The first five bytes of the key-exchange command. EncryptApdu sends any APDU that starts with
// them unenciphered, even once a session key is set.
constexpr uint8_t kKeyExchangeHeader[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
constexpr size_t kKeyExchangeAnswer = 128;
// Example: a 10-byte APDU gets 0x80 and 53 zeros, 64 bytes in all; a 64-byte APDU gets a whole
// extra block, 128.
constexpr size_t kCommandPadBlock = 64;

// The public-key operation on the token's 128-byte answer; false when the configured key is
// not a valid public key (7) is told apart from a failed operation by *keyBad.
bool OpenKeyExchange(const uint8_t answer[128], uint8_t result[128], bool* keyBad) {
    const ModuleConfig& config = GetModuleConfig();
    mbedtls_rsa_context rsa;
    // Freed at the end on both the success and the failure path.
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    bool ok = false;
    *keyBad = true;
    // keyBad stays true unless the import, the completion and the public-key check all succeed;
    // only then is the operation tried.
    if (mbedtls_rsa_import_raw(&rsa, config.keyExchangeModulus, sizeof(config.keyExchangeModulus),
                               nullptr, 0, nullptr, 0, nullptr, 0, config.keyExchangeExponent,
                               sizeof(config.keyExchangeExponent)) == 0 &&
        mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0) {
        *keyBad = false;
        // The raw public-key operation, with no padding removed: all 128 bytes come back, and
        // deKey checks the first one itself.
        ok = mbedtls_rsa_public(&rsa, answer, result) == 0;
    }
    mbedtls_rsa_free(&rsa);
    return ok;
}

}  // namespace

CK_RV CTokenc7kVAZO::deKey() {
    HM_FUNC_TRACE("deKey");
    // Carries the same five bytes as kKeyExchangeHeader, so EncryptApdu lets it go out in the
    // clear.
    ApduCommand command(0x00, 0x47, 0x47, 0x4B, 0, nullptr, 0x80);
    uint8_t answer[256] = {};
    CK_ULONG length = kKeyExchangeAnswer;
    uint16_t statusWord = Transmit(command, answer, &length, nullptr, 0, 0, kCommandTimeout);
    if (statusWord == sw::kVendorError) return kVendorErrorRv;
    // Not an error: the session key stays unset, and commands go out in the clear.
    if (statusWord == sw::kNoEncryption) {
        HM_LOG_INFO("deKey: token without APDU encryption");
        return CKR_OK;
    }
    // Any other word, or an answer that is not exactly 128 bytes, ends the exchange before the key
    // is opened.
    if (statusWord != sw::kSuccess || length != kKeyExchangeAnswer) return CKR_DEVICE_ERROR;

    uint8_t result[kKeyExchangeAnswer];
    bool keyBad = false;
    bool opened = OpenKeyExchange(answer, result, &keyBad);
    CK_RV rv = CKR_OK;
    // A bad configured key is told apart from a failure of the token or of the operation.
    if (keyBad) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (!opened || result[0] != 0x01) {
        rv = CKR_DEVICE_ERROR;
    } else {
        // The session key is the first bytes of the opened block.
        memcpy(m_sessionKey, result, sizeof(m_sessionKey));
        m_keyValid = 1;
        // The key itself is never logged.
        HM_LOG_INFO("deKey: session key agreed");
    }
    // Wiped on every path, failures included.
    mbedtls_platform_zeroize(result, sizeof(result));
    return rv;
}

int CTokenc7kVAZO::EncryptApdu(const CK_BYTE* apdu, CK_ULONG length, CK_BYTE* out,
                               CK_ULONG* outLength) {
    const bool exempt = length >= sizeof(kKeyExchangeHeader) &&
                        memcmp(apdu, kKeyExchangeHeader, sizeof(kKeyExchangeHeader)) == 0;
    if (!m_keyValid || exempt) {
        // memmove, so out may be the same buffer as apdu.
        memmove(out, apdu, length);
        *outLength = length;
        return 1;
    }
    // Always 1 to 64 bytes, so the 0x80 marker always fits.
    const size_t padLength = kCommandPadBlock - length % kCommandPadBlock;
    memmove(out, apdu, length);
    out[length] = 0x80;
    memset(out + length + 1, 0, padLength - 1);
    *outLength = length + padLength;
    // Enciphered in place over the padded length.
    SessionEncipher(out, out, m_sessionKey, *outLength);
    return 1;
}

int CTokenc7kVAZO::UnpadDecApdu(const CK_BYTE* in, CK_ULONG length, CK_BYTE* out,
                                CK_ULONG* outLength) {
    // Such an answer is passed on unchanged and counts as success.
    if (!m_keyValid || length % 8 != 0) {
        memmove(out, in, length);
        *outLength = length;
        return 1;
    }
    std::vector<uint8_t> plain(length);
    SessionDecipher(in, plain.data(), m_sessionKey, length);
    size_t end = length;
    while (end > 0 && plain[end - 1] == 0) --end;
    int done = 0;
    // An all-zero block, or no marker, returns 0 and leaves out untouched.
    if (end > 0 && plain[end - 1] == 0x80) {
        *outLength = end - 1;
        memcpy(out, plain.data(), end - 1);
        done = 1;
        HM_LOG_INFO("UnpadDecApdu: %lu bytes", static_cast<unsigned long>(end - 1));
    } else {
        HM_LOG_INFO("UnpadDecApdu: answer not validly padded (%lu bytes)",
                    static_cast<unsigned long>(length));
    }
    mbedtls_platform_zeroize(plain.data(), plain.size());
    return done;
}
