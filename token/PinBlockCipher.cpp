/*
 * Reads the token's RSA auth key, decodes it into a public key and enciphers a challenge-masked
 * PIN block under it. ReadKey must succeed before Encipher. Encipher checks the kept key through
 * PublicKey before sending anything, then fetches an 8-byte challenge from the token. Each call
 * therefore spends one challenge and yields a different block.
 */
#include "token/PinBlockCipher.h"

#include <mbedtls/rsa.h>

#include <algorithm>

#include "token/ApduCommand.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

constexpr CK_ULONG kBlockSize = PinBlockCipher::kBlockSize;
constexpr CK_ULONG kMaxBlockData = PinBlockCipher::kMaxBlockData;
constexpr CK_ULONG kCommandTimeout = CTokenc7kVAZO::kCommandTimeout;

}  // namespace

CK_RV PinBlockCipher::ReadKey() {
    ApduCommand cmd(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0);
    CK_BYTE answer[300] = {};
    CK_ULONG len = sizeof answer;
    uint16_t status = m_token.Transmit(cmd, answer, &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status != sw::kSuccess || len == 0) return CKR_DEVICE_ERROR;
    // The answer is kept raw; PublicKey parses it again on every use.
    m_authKey.assign(answer, answer + len);
    return CKR_OK;
}

bool PinBlockCipher::PublicKey(std::vector<unsigned char>& modulus,
                               std::vector<unsigned char>& exponent) const {
    const std::vector<unsigned char>& k = m_authKey;
    if (k.size() < 2) return false;
    const size_t l1 = k[1];
    if (k.size() < 6 + l1 || l1 == 0) return false;
    // In the key, k[1] is the exponent length l1 and the exponent starts at 2. l2 is big-endian at
    // 4+l1, and the modulus starts at 6+l1. With l1 = 3, l2 comes from k[7] and k[8] and the
    // modulus takes bytes 9 to 136, so 137 bytes are needed.
    const size_t l2 = static_cast<size_t>(k[4 + l1]) << 8 | k[5 + l1];
    // The PIN block is 128 bytes, so only an RSA-1024 auth key can take it.
    if (l2 != kBlockSize || k.size() < 6 + l1 + l2) return false;
    // Both numbers arrive least significant byte first.
    exponent.assign(k.begin() + 2, k.begin() + 2 + static_cast<long>(l1));
    modulus.assign(k.begin() + 6 + static_cast<long>(l1),
                   k.begin() + 6 + static_cast<long>(l1 + l2));
    std::reverse(exponent.begin(), exponent.end());
    std::reverse(modulus.begin(), modulus.end());
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    // The import here only validates the key; Encipher imports the returned numbers again.
    bool ok = mbedtls_rsa_import_raw(&rsa, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0,
                                     nullptr, 0, exponent.data(), exponent.size()) == 0 &&
              mbedtls_rsa_complete(&rsa) == 0 && mbedtls_rsa_check_pubkey(&rsa) == 0;
    mbedtls_rsa_free(&rsa);
    return ok;
}

CK_RV PinBlockCipher::Encipher(const SecureBytes& data, std::vector<unsigned char>& cipher,
                               CK_ULONG* cipherLength) {
    std::vector<unsigned char> modulus, exponent;
    if (!PublicKey(modulus, exponent)) return CKR_ARGUMENTS_BAD;
    // Both checks come before the challenge, so a bad key or an overlong PIN costs no token
    // command.
    if (data.size() > kMaxBlockData) return CKR_PIN_LEN_RANGE;

    ApduCommand challengeCmd(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8);
    CK_BYTE challenge[8] = {};
    CK_ULONG len = sizeof challenge;
    uint16_t status =
        m_token.Transmit(challengeCmd, challenge, &len, nullptr, 0, 0, kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status != sw::kSuccess || len != sizeof challenge) return CKR_DEVICE_ERROR;

    // 00 01 FF .. FF 00 masked-data
    SecureBytes block(kBlockSize, 0xFF);
    const size_t n = data.size();
    block[0] = 0x00;
    block[1] = 0x01;
    // With n = 125 this is block[2], so no FF bytes remain. With n = 8 the zero is at 119 and the
    // data fills 120 to 127.
    block[kBlockSize - 1 - n] = 0x00;
    // The 8 challenge bytes repeat over the data: byte i is masked by challenge[i % 8].
    for (size_t i = 0; i < n; ++i) block[kBlockSize - n + i] = data[i] ^ challenge[i % 8];

    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    int ret = mbedtls_rsa_import_raw(&rsa, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0,
                                     nullptr, 0, exponent.data(), exponent.size());
    if (ret == 0) ret = mbedtls_rsa_complete(&rsa);
    // Sized before the call because mbedtls_rsa_public writes a full modulus-length block into it.
    cipher.assign(kBlockSize, 0);
    if (ret == 0) ret = mbedtls_rsa_public(&rsa, block.data(), cipher.data());
    mbedtls_rsa_free(&rsa);
    if (ret != 0) return static_cast<CK_RV>(static_cast<unsigned int>(ret));
    if (cipherLength) *cipherLength = kBlockSize;
    return CKR_OK;
}
