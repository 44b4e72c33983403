// The session cipher of secure messaging: DES in 8-byte blocks under a running key that
// starts as the session key SK and becomes (cipher block) xor SK after each block.
#pragma once

#include <cstddef>
#include <cstdint>

// length: whole blocks; in and out may be the same buffer.
void SessionEncipher(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length);
void SessionDecipher(const uint8_t* in, uint8_t* out, const uint8_t sessionKey[8], size_t length);
