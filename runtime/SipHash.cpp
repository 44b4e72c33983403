/*
 * Computes a keyed 64-bit hash of a byte string. The two key halves seed a four-word state, and
 * Absorb mixes in each 8-byte little-endian block with two rounds. A last block holds the leftover
 * bytes and the length, and four more rounds finish the hash.
 */
#include "runtime/SipHash.h"

namespace {

// bits must stay within 1..63, and every caller here passes 13, 16, 17, 21 or 32.
uint64_t Rotl(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

uint64_t LoadLittle(const uint8_t* p, size_t count) {
    uint64_t v = 0;
    // Byte i lands in bits 8i to 8i+7. A count of 0 reads nothing and gives 0, which the last
    // block relies on when length is a multiple of 8.
    for (size_t i = 0; i < count; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    void Round() {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
    void Absorb(uint64_t m) {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t SipHash24(const uint8_t key[kSipHashKeySize], const void* data, size_t length) {
    const uint64_t k0 = LoadLittle(key, 8), k1 = LoadLittle(key + 8, 8);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Example: length 11 gives whole 8, so one block goes through the loop and the last block
    // carries 3 bytes with 11 in its top byte.
    size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8) s.Absorb(LoadLittle(in + i, 8));
    // The last block: the remaining bytes and the length's low byte on top.
    s.Absorb(LoadLittle(in + whole, length % 8) | (static_cast<uint64_t>(length & 0xFF) << 56));
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
