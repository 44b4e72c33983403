// The driver's own DES (FIPS 46-3, computed on one-byte-per-bit arrays), with ECB under ISO
// padding, two-key triple DES, the DES and retail MACs of the secure-messaging forms, key
// diversification and the key-chained block mode. No state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Work areas: inputs plus padding must fit.
constexpr size_t kDesEcbWorkArea = 128;
constexpr size_t kTripleDesWorkArea = 256;

void BytesToBits(const uint8_t bytes[8], uint8_t bits[64]);
void BitsToBytes(const uint8_t bits[64], uint8_t bytes[8]);
void DesMakeSubkeys(const uint8_t keyBits[64], uint8_t subkeys[16][48]);
// One round function: right half (32 bits) under a 48-bit round key into 32 bits.
void DesFunctionF(const uint8_t right[32], const uint8_t subkey[48], uint8_t out[32]);
void DesEncryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);
void DesDecryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);

// Appends 80 00.. up to the next multiple of 8 (a whole block when already a multiple);
// the buffer must have room for 8 more bytes. Returns 0.
int IsoPad(uint8_t* buffer, size_t* length);

// ECB over 8-byte blocks; the input is ISO-padded only when its length is not a multiple of 8.
// Return the number of output bytes, or 0 when the padded input would not fit the work area.
size_t DesEcbEncrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]);
size_t DesEcbDecrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]);
// Two-key triple DES (K1 = key[0..7], K2 = key[8..15]): E(K1) D(K2) E(K1) per block.
size_t TripleDesEcbEncrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]);
size_t TripleDesEcbDecrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]);

// ISO/IEC 9797-1 MAC algorithm 1 (DES CBC-MAC) and 3 (retail MAC), always ISO-padded; the
// MAC is the first 4 bytes of the last chain value. Return 1, or 0 for an input that does not
// fit the work area.
int DesMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
           size_t length);
int TripleDesMac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
                 size_t length);

// out[0..7] = 3DES(data), out[8..15] = 3DES(data xor FF..); returns 1.
int DiversifyKey(const uint8_t key[16], const uint8_t data[8], uint8_t out[16]);

// Block i under a running key: K = key; C = DES(K, P); K = C xor key (length: whole blocks).
void KeyChainEncrypt(const uint8_t* in, uint8_t* out, const uint8_t key[8], size_t length);
void KeyChainDecrypt(const uint8_t* in, uint8_t* out, const uint8_t key[8], size_t length);
