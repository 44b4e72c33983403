/*
 * Implements the session cipher as DES in ECB steps with a running key, plus the padding that
 * frames commands and answers. OpenCommand deciphers and unpads an incoming command, and
 * SealAnswer pads and enciphers an outgoing answer.
 */
#include "vtoken/SessionCipher.h"

#include <mbedtls/des.h>

namespace vtoken {
namespace {

std::vector<uint8_t> Run(const uint8_t sk[8], const std::vector<uint8_t>& in, bool encipher) {
    std::vector<uint8_t> out(in.size());
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = sk[i];
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    // The key changes after every block, so the DES schedule is set up again for each block.
    for (size_t off = 0; off + 8 <= in.size(); off += 8) {
        if (encipher) {
            mbedtls_des_setkey_enc(&ctx, key);
        } else {
            mbedtls_des_setkey_dec(&ctx, key);
        }
        mbedtls_des_crypt_ecb(&ctx, &in[off], &out[off]);
        // The chaining always uses the ciphertext block: the output when enciphering and the input
        // when deciphering. This lets both directions compute the same sequence of keys.
        const uint8_t* cipherBlock = encipher ? &out[off] : &in[off];
        for (int i = 0; i < 8; ++i) key[i] = cipherBlock[i] ^ sk[i];
    }
    mbedtls_des_free(&ctx);
    return out;
}

}  // namespace

std::vector<uint8_t> SessionCipher::Encipher(const uint8_t sessionKey[8],
                                             const std::vector<uint8_t>& plain) {
    return Run(sessionKey, plain, true);
}

std::vector<uint8_t> SessionCipher::Decipher(const uint8_t sessionKey[8],
                                             const std::vector<uint8_t>& cipher) {
    return Run(sessionKey, cipher, false);
}

bool SessionCipher::OpenCommand(const uint8_t sessionKey[8], const std::vector<uint8_t>& cipher,
                                std::vector<uint8_t>* apdu) {
    // The cipher must be made of whole 8-byte blocks and hold at least one block.
    if (cipher.empty() || cipher.size() % 8 != 0) return false;
    std::vector<uint8_t> plain = Decipher(sessionKey, cipher);
    size_t end = plain.size();
    while (end > 0 && plain[end - 1] == 0) --end;
    // For example, the plain block 00 A4 80 00 00 00 00 00 loses its five zeros, ends with the
    // marker 80 and opens to 00 A4. A block of only zeros has no marker and is refused.
    if (end == 0 || plain[end - 1] != 0x80) return false;
    plain.resize(end - 1);
    *apdu = std::move(plain);
    return true;
}

std::vector<uint8_t> SessionCipher::SealAnswer(const uint8_t sessionKey[8],
                                               const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> padded(answer);
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) padded.push_back(0);
    return Encipher(sessionKey, padded);
}

}  // namespace vtoken
