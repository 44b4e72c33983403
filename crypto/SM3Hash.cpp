/*
 * Computes SM3 over one SM3Context in init, update, final order. Update gathers bytes into 64-byte
 * blocks and compresses each full block. Final appends the padding and the 64-bit bit count, then
 * writes out the state, folded to 5 or 6 words for the 160- and 192-bit digests.
 */
#include "crypto/SM3Hash.h"

#include <cstring>

namespace {

constexpr uint8_t kPadding[64] = {0x80};

inline uint32_t Rotl(uint32_t x, uint32_t n) {
    // Masking keeps rotation counts of 32 or more in range, and n == 0 returns x so that no shift
    // by 32 occurs.
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

inline uint32_t LoadBE(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void StoreBE(uint32_t v, uint8_t* p) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void SM3Compress(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[68];
    uint32_t w1[64];
    for (int j = 0; j < 16; ++j) w[j] = LoadBE(block + 4 * j);
    for (int j = 16; j < 68; ++j) {
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    }
    // The rounds use both the 68 expanded words and these 64 XOR pairs of words four apart.
    for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int j = 0; j < 64; ++j) {
        const uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        // For j of 32 and up, Rotl masks the count, so the constant rotates by j - 32.
        const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, j), 7);
        const uint32_t ss2 = ss1 ^ Rotl(a, 12);
        const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        const uint32_t tt1 = ff + d + ss2 + w1[j];
        const uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    state[0] ^= a;
    state[1] ^= b;
    state[2] ^= c;
    state[3] ^= d;
    state[4] ^= e;
    state[5] ^= f;
    state[6] ^= g;
    state[7] ^= h;
}

}  // namespace

void SM3HashInit(SM3Context* ctx, uint32_t digestBits) {
    static constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                        0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    std::memcpy(ctx->state, kIv, sizeof(kIv));
    ctx->countLow = 0;
    ctx->countHigh = 0;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
    ctx->digestBits = digestBits;
}

void SM3HashUpdate(SM3Context* ctx, const uint8_t* data, uint32_t length) {
    if (length == 0) return;
    // index is the number of bytes already buffered: the bit count over 8, mod 64.
    uint32_t index = (ctx->countLow >> 3) & 0x3F;
    const uint32_t bits = length << 3;
    ctx->countLow += bits;
    if (ctx->countLow < bits) ctx->countHigh += 1;
    // length << 3 drops the top three bits of length, so they are added to the high word here;
    // length 0x20000000 adds 0 to the low word and 1 to the high word.
    ctx->countHigh += length >> 29;

    const uint32_t room = 64 - index;
    uint32_t i = 0;
    if (length >= room) {
        std::memcpy(ctx->buffer + index, data, room);
        SM3Compress(ctx->state, ctx->buffer);
        // Full blocks are compressed straight from data. With index 60 and length 100, the buffer
        // is compressed first, then data[4..67], and the last 32 bytes are kept.
        for (i = room; i + 63 < length; i += 64) SM3Compress(ctx->state, data + i);
        index = 0;
    }
    std::memcpy(ctx->buffer + index, data + i, length - i);
}

void SM3HashFinal(SM3Context* ctx, uint8_t* output) {
    uint8_t lengthBytes[8];
    // The bit count is taken before padding, because the padding updates advance it.
    StoreBE(ctx->countHigh, lengthBytes);
    StoreBE(ctx->countLow, lengthBytes + 4);
    const uint32_t index = (ctx->countLow >> 3) & 0x3F;
    // Pads to 56 bytes into a block so that the 8 length bytes end it; index 60 needs 60 bytes,
    // reaching 56 in the next block.
    const uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    SM3HashUpdate(ctx, kPadding, padLen);
    SM3HashUpdate(ctx, lengthBytes, 8);

    const uint32_t* s = ctx->state;
    uint32_t words[8];
    size_t count;
    if (ctx->digestBits == 192) {
        const uint32_t folded[6] = {s[0] ^ s[1] ^ s[4], s[1] ^ s[5], s[2] ^ s[6],
                                    s[3] ^ s[7],        s[2] ^ s[5], s[3] ^ s[6]};
        std::memcpy(words, folded, sizeof(folded));
        count = 6;
    } else if (ctx->digestBits == 160) {
        const uint32_t folded[5] = {s[0] ^ s[1] ^ s[4], s[1] ^ s[2] ^ s[5], s[2] ^ s[6],
                                    s[3] ^ s[7], s[3] ^ s[6]};
        std::memcpy(words, folded, sizeof(folded));
        count = 5;
    } else {
        std::memcpy(words, s, sizeof(words));
        count = 8;
    }
    for (size_t k = 0; k < count; ++k) StoreBE(words[k], output + 4 * k);
}

size_t SM3DigestBytes(uint32_t digestBits) {
    return digestBits == 160 ? 20 : digestBits == 192 ? 24 : 32;
}
