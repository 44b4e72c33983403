// Software SM3 hash (GM/T 0004) with the 160- and 192-bit folded outputs.
#pragma once

#include <cstddef>
#include <cstdint>

struct SM3Context {
    uint32_t state[8];
    uint32_t countLow;    // message length in bits, low word
    uint32_t countHigh;   // message length in bits, high word
    uint8_t buffer[64];   // unprocessed tail of the message
    uint32_t digestBits;  // 160, 192 or 256
};

void SM3HashInit(SM3Context* ctx, uint32_t digestBits);
void SM3HashUpdate(SM3Context* ctx, const uint8_t* data, uint32_t length);
// Writes 20, 24 or 32 bytes by the digest length chosen at init.
void SM3HashFinal(SM3Context* ctx, uint8_t* output);
// Digest length in bytes for a digest length in bits as SM3HashFinal applies it.
size_t SM3DigestBytes(uint32_t digestBits);
