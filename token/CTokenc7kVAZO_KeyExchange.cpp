// The key exchange that agrees the session key of the token's channel.
#include <mbedtls/rsa.h>

#include <cstring>
#include <vector>

#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

constexpr size_t kKeyExchangeAnswer = 128;

// The public-key operation on the token's 128-byte answer; false when the configured key is
// not a valid public key (7) is told apart from a failed operation by *keyBad.
bool OpenKeyExchange(const uint8_t answer[128], uint8_t result[128], bool* keyBad) {
    const ModuleConfig& config = GetModuleConfig();
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    bool ok = false;
    *keyBad = true;
    if (mbedtls_rsa_import_raw(&rsa, config.keyExchangeModulus, sizeof(config.keyExchangeModulus),
                               nullptr, 0, nullptr, 0, nullptr, 0, config.keyExchangeExponent,
                               sizeof(config.keyExchangeExponent)) == 0 &&
        mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0) {
        *keyBad = false;
        ok = mbedtls_rsa_public(&rsa, answer, result) == 0;
    }
    mbedtls_rsa_free(&rsa);
    return ok;
}

}  // namespace

CK_RV CTokenc7kVAZO::AgreeKey(uint8_t key[8], bool* plain) {
    *plain = false;
    ApduCommand command(0x00, 0x47, 0x47, 0x4B, 0, nullptr, 0x80);
    uint8_t answer[256] = {};
    CK_ULONG length = kKeyExchangeAnswer;
    uint16_t statusWord = Transmit(command, answer, &length, nullptr, 0, 0, kCommandTimeout);
    if (statusWord == sw::kVendorError) return kVendorErrorRv;
    if (statusWord == sw::kNoEncryption) {
        *plain = true;
        return CKR_OK;
    }
    if (statusWord != sw::kSuccess || length != kKeyExchangeAnswer) return CKR_DEVICE_ERROR;

    uint8_t result[kKeyExchangeAnswer];
    bool keyBad = false;
    bool opened = OpenKeyExchange(answer, result, &keyBad);
    CK_RV rv = CKR_OK;
    if (keyBad) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (!opened || result[0] != 0x01) {
        rv = CKR_DEVICE_ERROR;
    } else {
        memcpy(key, result, 8);
    }
    SecureWipe(result, sizeof(result));
    return rv;
}

CK_RV CTokenc7kVAZO::deKey() {
    HM_FUNC_TRACE("deKey");
    uint8_t key[8] = {};
    bool plain = false;
    const CK_RV rv = AgreeKey(key, &plain);
    if (rv == CKR_OK && plain) {
        HM_LOG_INFO("deKey: token without APDU encryption");
    } else if (rv == CKR_OK) {
        m_channel.SetSessionKey(key);
        // The key itself is never logged.
        HM_LOG_INFO("deKey: session key agreed");
    }
    SecureWipe(key, sizeof(key));
    return rv;
}

bool CTokenc7kVAZO::WasReplaced() {
    if (!m_mayBeReplaced.exchange(false, std::memory_order_acq_rel)) return false;
    if (!m_channel.HasSessionKey()) return false;
    uint8_t now[8] = {};
    uint8_t agreed[8] = {};
    bool plain = false;
    // A connection that no longer reaches the device (it went away under it) is made again
    // once to ask the device now at its place; a token that cannot be asked is not judged.
    if (AgreeKey(now, &plain) != CKR_OK &&
        (m_channel.Connect() != CKR_OK || AgreeKey(now, &plain) != CKR_OK)) {
        return false;
    }
    m_channel.CopySessionKey(agreed);
    const bool replaced = plain || memcmp(now, agreed, sizeof(now)) != 0;
    SecureWipe(now, sizeof(now));
    SecureWipe(agreed, sizeof(agreed));
    if (replaced) HM_LOG_WARN("token %s no longer knows this connection's key: it was replaced", m_name.c_str());
    return replaced;
}
