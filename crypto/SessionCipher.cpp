#include "crypto/SessionCipher.h"

#include <mbedtls/des.h>

#include <cstring>

#include "runtime/SecureBytes.h"

namespace {

// Every block runs under its own key, so every block needs a fresh key schedule: only the
// direction in use is scheduled (a DES key object would schedule both, for every block of
// every exchange), and one context serves the whole message.
void Run(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length,
         bool encipher) {
    uint8_t running[8];
    memcpy(running, sessionKey, 8);
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    for (size_t off = 0; off + 8 <= length; off += 8) {
        uint8_t cipher[8];
        if (!encipher) memcpy(cipher, in + off, 8);  // in and out may be the same buffer
        if (encipher) {
            mbedtls_des_setkey_enc(&des, running);
        } else {
            mbedtls_des_setkey_dec(&des, running);
        }
        mbedtls_des_crypt_ecb(&des, in + off, out + off);
        if (encipher) memcpy(cipher, out + off, 8);
        for (int i = 0; i < 8; ++i) running[i] = cipher[i] ^ sessionKey[i];
    }
    mbedtls_des_free(&des);  // wipes the last schedule
    SecureWipe(running, sizeof(running));
}

}  // namespace

void SessionEncipher(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length) {
    Run(in, out, sessionKey, length, true);
}

void SessionDecipher(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length) {
    Run(in, out, sessionKey, length, false);
}
