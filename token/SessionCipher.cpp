/*
 * Enciphers and deciphers whole 8-byte blocks with DES, where each block's key is the previous
 * ciphertext block XORed with the session key. The first block uses the session key itself, and a
 * tail shorter than 8 bytes is left unprocessed.
 */
#include "token/SessionCipher.h"

#include <cstring>

#include "object/CDESKeyObj.h"

namespace {
// The slot id the token gives the DES key objects it makes for its own use.
constexpr CK_SLOT_ID kTokenInternalSlotId = 0xF0000000;
}  // namespace

void SessionEncipher(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length) {
    uint8_t running[8];
    memcpy(running, sessionKey, 8);
    for (size_t off = 0; off + 8 <= length; off += 8) {
        CDESKeyObj des(kTokenInternalSlotId);
        des.SetKey(running);
        des.ecb_Encrypt(in + off, out + off, 8);
        // The next block's key is this ciphertext XORed with the session key.
        for (int i = 0; i < 8; ++i) running[i] = out[off + i] ^ sessionKey[i];
    }
    memset(running, 0, sizeof(running));
}

void SessionDecipher(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length) {
    uint8_t running[8];
    memcpy(running, sessionKey, 8);
    for (size_t off = 0; off + 8 <= length; off += 8) {
        uint8_t cipher[8];
        // Saved first, so the next key still comes from the ciphertext when out overwrites in.
        memcpy(cipher, in + off, 8);
        CDESKeyObj des(kTokenInternalSlotId);
        des.SetKey(running);
        des.ecb_Decrypt(cipher, out + off, 8);
        for (int i = 0; i < 8; ++i) running[i] = cipher[i] ^ sessionKey[i];
    }
    memset(running, 0, sizeof(running));
}
