// RC2 block cipher (RFC 2268): key expansion with effective key bits, one-block transforms
// and the ECB, CBC, CFB-64 and OFB-64 modes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/SecureBytes.h"

// As good as the key (all of it, for 1024 effective bits): every copy wipes itself.
struct RC2KeySchedule {
    uint32_t key[64];  // K[0..63], 16-bit words in 32-bit cells
    ~RC2KeySchedule() { SecureWipe(key, sizeof(key)); }
};

void rc2_set_key(RC2KeySchedule* ks, int keyLen, const uint8_t* key, int effectiveBits);
// data[0] holds block bytes 0-3, data[1] bytes 4-7, both little-endian.
void rc2_encrypt_block(uint32_t data[2], const RC2KeySchedule* ks);
void rc2_decrypt_block(uint32_t data[2], const RC2KeySchedule* ks);
void rc2_crypt_ecb(const uint8_t in[8], uint8_t out[8], const RC2KeySchedule* ks, bool encrypt);
// CBC over length bytes; the IV receives the last ciphertext block. A trailing partial block is
// zero-filled and written whole on encryption; on decryption it is left alone (only whole
// blocks are read).
void rc2_crypt_cbc(const uint8_t* in, uint8_t* out, size_t length, const RC2KeySchedule* ks,
                   uint8_t iv[8], bool encrypt);
int rc2_crypt_cfb64(const uint8_t* in, uint8_t* out, size_t length, const RC2KeySchedule* ks,
                    uint8_t iv[8], int* num, bool encrypt);
int rc2_crypt_ofb64(const uint8_t* in, uint8_t* out, size_t length, const RC2KeySchedule* ks,
                    uint8_t iv[8], int* num);
