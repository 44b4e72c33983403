// PKCS#1 v1.5 block formatting: type 2 (encryption) and type 1 (signature).
#pragma once

#include <cstdint>

// Builds 00 02 <non-zero random filler> 00 <data> in k bytes; 1 on success, 0 on failure.
int pkcs1_add_padding_type2(uint8_t* block, uint32_t k, const uint8_t* data, uint32_t n);
// Builds 00 01 FF..FF 00 <data> in k bytes; 1 on success, 0 on failure.
int pkcs1_add_padding_type1(uint8_t* block, uint32_t k, const uint8_t* data, uint32_t n);
// The block is given without its leading zero byte (f = k - 1). Returns the data length copied
// to out, or -1 for any malformed block. The type-2 check runs in time independent of where
// the block is malformed.
int pkcs1_check_padding_type2(uint8_t* out, uint32_t outCap, const uint8_t* block, uint32_t f,
                              uint32_t k);
int pkcs1_check_padding_type1(uint8_t* out, uint32_t outCap, const uint8_t* block, uint32_t f,
                              uint32_t k);
