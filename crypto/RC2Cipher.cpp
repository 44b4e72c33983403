/*
 * Implements RC2 over 8-byte blocks held as two little-endian 32-bit words, and as four 16-bit
 * words inside the rounds. rc2_set_key fills the 64-word schedule that every other function only
 * reads. The CBC, CFB-64 and OFB-64 functions chain blocks through the caller's IV. The stream
 * modes keep their byte position in *num, so a message split over several calls gives the same
 * bytes as one call.
 */
#include "crypto/RC2Cipher.h"

#include <cstring>

namespace {

// Byte substitution table indexed during key expansion.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

inline uint32_t LoadLE(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void StoreLE(uint32_t v, uint8_t* p) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void LoadBlock(const uint8_t* p, uint32_t d[2]) {
    d[0] = LoadLE(p);
    d[1] = LoadLE(p + 4);
}
inline void StoreBlock(const uint32_t d[2], uint8_t* p) {
    StoreLE(d[0], p);
    StoreLE(d[1], p + 4);
}
// Only called with n from 1 to 5 (kShift), so neither shift reaches 16.
inline uint16_t Rol16(uint16_t x, int n) { return uint16_t((x << n) | (x >> (16 - n))); }
inline uint16_t Ror16(uint16_t x, int n) { return uint16_t((x >> n) | (x << (16 - n))); }

// The block as the four 16-bit words R[0..3] the rounds work on, and back.
inline void ToWords(const uint32_t data[2], uint16_t r[4]) {
    r[0] = uint16_t(data[0]);
    r[1] = uint16_t(data[0] >> 16);
    r[2] = uint16_t(data[1]);
    r[3] = uint16_t(data[1] >> 16);
}
inline void FromWords(const uint16_t r[4], uint32_t data[2]) {
    data[0] = uint32_t(r[0]) | (uint32_t(r[1]) << 16);
    data[1] = uint32_t(r[2]) | (uint32_t(r[3]) << 16);
}

// The rotation of each word in a mixing round.
constexpr int kShift[4] = {1, 2, 3, 5};

// Five mixing rounds, a mashing round, six mixing, a mashing, five mixing: encryption runs
// them forwards, decryption runs the inverse rounds in the same pattern.
template <typename Mix, typename Mash>
inline void RunRounds(Mix& mix, Mash& mash) {
    for (int n = 0; n < 5; ++n) mix();
    mash();
    for (int n = 0; n < 6; ++n) mix();
    mash();
    for (int n = 0; n < 5; ++n) mix();
}

}  // namespace

void rc2_set_key(RC2KeySchedule* ks, int keyLen, const uint8_t* key, int effectiveBits) {
    uint8_t l[128] = {0};
    // Out-of-range effective bits fall back to the full 1024, and the key is cut to the 128 bytes
    // the buffer holds.
    if (effectiveBits <= 0 || effectiveBits > 1024) effectiveBits = 1024;
    if (keyLen > 128) keyLen = 128;
    if (keyLen < 0) keyLen = 0;
    if (keyLen > 0) std::memcpy(l, key, size_t(keyLen));
    // A zero-length key has no previous byte to expand from; expand from zero.
    const int t = keyLen > 0 ? keyLen : 1;
    // Each new byte looks up the sum, mod 256, of the byte keyLen places back and the previous
    // byte; for a 5-byte key, l[5] = table[l[0] + l[4]].
    for (int i = t; i < 128; ++i) l[i] = kPiTable[uint8_t(l[i - t] + l[i - 1])];

    // t8 is the byte count of the effective key and tm masks the spare top bits of its last byte:
    // 63 bits gives t8 = 8 and tm = 0x7F, and 40 bits gives t8 = 5 and tm = 0xFF.
    const int t8 = (effectiveBits + 7) / 8;
    const uint8_t tm = uint8_t(0xFF >> (8 * t8 - effectiveBits));
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    // Each lower byte is rebuilt from the byte above it and the byte t8 above it, so every byte
    // below 128 - t8 depends on the masked byte.
    for (int i = 127 - t8; i >= 0; --i) l[i] = kPiTable[l[i + 1] ^ l[i + t8]];

    // Pairs the bytes little-endian, K[i] = l[2i] + 256 * l[2i+1].
    for (int i = 63; i >= 0; --i) ks->key[i] = uint32_t(l[2 * i]) | (uint32_t(l[2 * i + 1]) << 8);
}

void rc2_encrypt_block(uint32_t data[2], const RC2KeySchedule* ks) {
    uint16_t r[4];
    ToWords(data, r);
    int j = 0;
    auto mix = [&]() {
        for (int i = 0; i < 4; ++i) {
            // Over the 16 mixing rounds, j counts from 0 to 63, so each schedule word is used once
            // and in order.
            r[i] = uint16_t(r[i] + ks->key[j] + (r[(i + 3) & 3] & r[(i + 2) & 3]) +
                            (~r[(i + 3) & 3] & r[(i + 1) & 3]));
            ++j;
            r[i] = Rol16(r[i], kShift[i]);
        }
    };
    auto mash = [&]() {
        // Mashing adds the schedule word chosen by the low six bits of the neighbouring word.
        for (int i = 0; i < 4; ++i) r[i] = uint16_t(r[i] + ks->key[r[(i + 3) & 3] & 63]);
    };
    RunRounds(mix, mash);
    FromWords(r, data);
}

void rc2_decrypt_block(uint32_t data[2], const RC2KeySchedule* ks) {
    uint16_t r[4];
    ToWords(data, r);
    // Decryption runs the schedule backwards from K[63], and each round runs from R[3] down to
    // R[0], undoing the rotation before the subtraction.
    int j = 63;
    auto rmix = [&]() {
        for (int i = 3; i >= 0; --i) {
            r[i] = Ror16(r[i], kShift[i]);
            r[i] = uint16_t(r[i] - ks->key[j] - (r[(i + 3) & 3] & r[(i + 2) & 3]) -
                            (~r[(i + 3) & 3] & r[(i + 1) & 3]));
            --j;
        }
    };
    auto rmash = [&]() {
        for (int i = 3; i >= 0; --i) r[i] = uint16_t(r[i] - ks->key[r[(i + 3) & 3] & 63]);
    };
    RunRounds(rmix, rmash);
    FromWords(r, data);
}

void rc2_crypt_ecb(const uint8_t in[8], uint8_t out[8], const RC2KeySchedule* ks, bool encrypt) {
    uint32_t d[2];
    LoadBlock(in, d);
    if (encrypt) {
        rc2_encrypt_block(d, ks);
    } else {
        rc2_decrypt_block(d, ks);
    }
    StoreBlock(d, out);
    d[0] = d[1] = 0;
}

void rc2_crypt_cbc(const uint8_t* in, uint8_t* out, size_t length, const RC2KeySchedule* ks,
                   uint8_t iv[8], bool encrypt) {
    uint32_t chain[2];
    LoadBlock(iv, chain);
    uint32_t d[2];
    size_t pos = 0;
    if (encrypt) {
        for (; pos < length; pos += 8) {
            uint8_t block[8] = {0};
            // A short last block is zero-padded and still written as 8 bytes, so out needs room
            // for length rounded up to a multiple of 8.
            std::memcpy(block, in + pos, length - pos >= 8 ? 8 : length - pos);
            LoadBlock(block, d);
            d[0] ^= chain[0];
            d[1] ^= chain[1];
            rc2_encrypt_block(d, ks);
            StoreBlock(d, out + pos);
            chain[0] = d[0];
            chain[1] = d[1];
        }
    } else {
        // Only whole blocks are read; a trailing partial block is left alone.
        for (; pos + 8 <= length; pos += 8) {
            uint32_t c[2];
            // The ciphertext is kept in c before out is written, since in and out may be one
            // buffer and c becomes the next chain value.
            LoadBlock(in + pos, c);
            d[0] = c[0];
            d[1] = c[1];
            rc2_decrypt_block(d, ks);
            d[0] ^= chain[0];
            d[1] ^= chain[1];
            StoreBlock(d, out + pos);
            chain[0] = c[0];
            chain[1] = c[1];
        }
    }
    // Leaves the last ciphertext block in iv, so a following call continues the same chain.
    StoreBlock(chain, iv);
}

int rc2_crypt_cfb64(const uint8_t* in, uint8_t* out, size_t length, const RC2KeySchedule* ks,
                    uint8_t iv[8], int* num, bool encrypt) {
    // n is the byte position in the current keystream block; only its low three bits are used.
    int n = *num & 7;
    for (size_t i = 0; i < length; ++i) {
        // At each block boundary the IV is encrypted in place to give the next 8 keystream bytes.
        if (n == 0) rc2_crypt_ecb(iv, iv, ks, true);
        const uint8_t c = in[i];
        out[i] = uint8_t(c ^ iv[n]);
        // Feeds back the ciphertext byte: the output when encrypting, and the saved input when
        // decrypting.
        iv[n] = encrypt ? out[i] : c;
        n = (n + 1) & 7;
    }
    *num = n;
    return n;
}

int rc2_crypt_ofb64(const uint8_t* in, uint8_t* out, size_t length, const RC2KeySchedule* ks,
                    uint8_t iv[8], int* num) {
    int n = *num & 7;
    for (size_t i = 0; i < length; ++i) {
        // OFB feeds back only the encrypted IV, so encryption and decryption are the same call.
        if (n == 0) rc2_crypt_ecb(iv, iv, ks, true);
        out[i] = uint8_t(in[i] ^ iv[n]);
        n = (n + 1) & 7;
    }
    *num = n;
    return n;
}
