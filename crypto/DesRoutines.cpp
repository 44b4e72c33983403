/*
 * Each public entry point reduces to DesBlock. DesBlock unpacks key and block into
 * one-byte-per-bit arrays, derives all sixteen round keys afresh, runs the rounds through
 * DesFunctionF and packs the result back into bytes. The ECB functions go through EcbRun and the
 * two MACs go through CbcMac; both copy the caller's input into a stack work area, pad it there
 * and hand it to a block function eight bytes at a time. Triple DES, key diversification and the
 * key-chained mode are built from single-DES encrypt and decrypt calls. All state lives in the
 * caller's buffers and local arrays.
 */
#include "crypto/DesRoutines.h"

#include <cstring>

namespace {

// FIPS 46-3 tables; entries are 1-based bit positions.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Each count is the number of one-position left rotations applied to both 28-bit halves before
// that round; they accumulate, since cd is never reset between rounds.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Sets out[i] = in[table[i] - 1], turning the tables' 1-based positions into indexes. The output
// has as many bits as the table has entries, and in must be at least as long as the largest entry:
// kPC1 reads a 64-bit input but yields 56 bits.
template <size_t N, size_t M>
void Permute(const uint8_t (&table)[N], const uint8_t* in, uint8_t (&out)[M]) {
    static_assert(N == M, "permutation size");
    for (size_t i = 0; i < N; ++i) out[i] = in[table[i] - 1];
}

// The key schedule is recomputed for every block, so a multi-block call pays for it each time.
// Decryption is the same network with round keys taken from 15 down to 0. The whole input is
// unpacked into bits before out is written, so in and out may be the same buffer.
void DesBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8], bool decrypt) {
    uint8_t keyBits[64], subkeys[16][48], bits[64], state[64];
    BytesToBits(key, keyBits);
    DesMakeSubkeys(keyBits, subkeys);
    BytesToBits(in, bits);
    Permute(kIP, bits, state);
    uint8_t* left = state;
    uint8_t* right = state + 32;
    for (int round = 0; round < 16; ++round) {
        uint8_t f[32];
        // f is computed from the whole right half before the loop below overwrites it. Each bit of
        // the new right half is then left xor f, and the old right half becomes the new left half.
        DesFunctionF(right, subkeys[decrypt ? 15 - round : round], f);
        for (int i = 0; i < 32; ++i) {
            uint8_t newRight = left[i] ^ f[i];
            left[i] = right[i];
            right[i] = newRight;
        }
    }
    // The halves are swapped before the final permutation.
    uint8_t preOutput[64];
    memcpy(preOutput, right, 32);
    memcpy(preOutput + 32, left, 32);
    Permute(kFP, preOutput, bits);
    BitsToBytes(bits, out);
}

// Decryption undoes the encrypt steps in reverse order, D(K1) E(K2) D(K1), with the intermediate
// blocks a and b kept on the stack.
void TripleDesBlock(const uint8_t in[8], const uint8_t key[16], uint8_t out[8], bool decrypt) {
    uint8_t a[8], b[8];
    if (!decrypt) {
        DesEncryptBlock(in, key, a);
        DesDecryptBlock(a, key + 8, b);
        DesEncryptBlock(b, key, out);
    } else {
        DesDecryptBlock(in, key, a);
        DesEncryptBlock(a, key + 8, b);
        DesDecryptBlock(b, key, out);
    }
}

using BlockFn = void (*)(const uint8_t*, const uint8_t*, uint8_t*, bool);

// area is the caller's limit (128 for DES, 256 for triple DES), while work always has the larger
// size. Example: length 13 gives needed 16; 13 bytes are copied, IsoPad writes 80 at offset 13 and
// zeros at 14 and 15, and two blocks produce 16 bytes. Length 16 needs no padding and also returns
// 16. Length 0 returns 0 with nothing written.
size_t EcbRun(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key, size_t area,
              BlockFn block, bool decrypt) {
    uint8_t work[kTripleDesWorkArea];
    const size_t needed = length % 8 ? (length / 8 + 1) * 8 : length;
    if (needed > area || needed == 0) return 0;
    memcpy(work, in, length);
    size_t padded = length;
    // Only a short last block is padded here, so a whole-block input, such as the 8 bytes
    // DiversifyKey passes, goes through unchanged.
    if (padded % 8 != 0) IsoPad(work, &padded);
    for (size_t off = 0; off < padded; off += 8) block(work + off, key, out + off, decrypt);
    return padded;
}

// Adapts DesBlock to the BlockFn signature, so that EcbRun can take single and triple DES alike.
void DesBlockFn(const uint8_t* in, const uint8_t* key, uint8_t* out, bool decrypt) {
    DesBlock(in, key, out, decrypt);
}

// Unlike EcbRun, this always pads the input: length 16 becomes 24, and length 0 becomes one block
// of 80 00..00. The size check allows for that extra block. For example, 248 bytes need 256 and
// fit, while 256 bytes would need 264 and are refused.
int CbcMac(const uint8_t* key, const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
           size_t length, bool retail) {
    uint8_t work[kTripleDesWorkArea];
    if ((length / 8 + 1) * 8 > sizeof(work)) return 0;
    // The copy is skipped for an empty input, so memcpy is never handed a data pointer with length
    // 0.
    if (length) memcpy(work, data, length);
    size_t padded = length;
    IsoPad(work, &padded);
    uint8_t chain[8];
    memcpy(chain, iv, 8);
    // Each block is xored into the chain and encrypted under the first eight key bytes, so the
    // chain ends as the last CBC ciphertext block.
    for (size_t off = 0; off < padded; off += 8) {
        uint8_t x[8];
        for (int i = 0; i < 8; ++i) x[i] = chain[i] ^ work[off + i];
        DesEncryptBlock(x, key, chain);
    }
    // In the retail form the last chain value is decrypted under the second half of the key and
    // encrypted again under the first. The single-DES form never reads past key[7].
    if (retail) {
        uint8_t t[8];
        DesDecryptBlock(chain, key + 8, t);
        DesEncryptBlock(t, key, chain);
    }
    // Only the first 4 of the 8 chain bytes leave the function.
    memcpy(mac, chain, 4);
    return 1;
}

}  // namespace

// Bits go most significant first: bit i is bit 7 - i%8 of byte i/8, so i = 9 reads bit 6 of byte
// 1.
void BytesToBits(const uint8_t bytes[8], uint8_t bits[64]) {
    for (int i = 0; i < 64; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Bytes are cleared first and only entries equal to 1 set a bit, so any other value counts as 0.
void BitsToBytes(const uint8_t bits[64], uint8_t bytes[8]) {
    for (int i = 0; i < 8; ++i) bytes[i] = 0;
    for (int i = 0; i < 64; ++i) {
        if (bits[i] == 1) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
}

// After PC1 the 56 bits hold two 28-bit halves, C at cd[0..27] and D at cd[28..55], and each half
// is rotated left on its own. Each memmove shifts 27 bits down, and the saved first bit goes to
// the end of its half.
void DesMakeSubkeys(const uint8_t keyBits[64], uint8_t subkeys[16][48]) {
    uint8_t cd[56];
    Permute(kPC1, keyBits, cd);
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            uint8_t c0 = cd[0], d0 = cd[28];
            memmove(cd, cd + 1, 27);
            cd[27] = c0;
            memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        // PC2 picks 48 of the 56 rotated bits for this round, indexing cd directly instead of
        // going through Permute.
        for (int i = 0; i < 48; ++i) subkeys[round][i] = cd[kPC2[i] - 1];
    }
}

void DesFunctionF(const uint8_t right[32], const uint8_t subkey[48], uint8_t out[32]) {
    uint8_t x[48];
    // kE widens the 32-bit half to 48 bits by repeating some positions, and the round key is xored
    // in during the same pass.
    for (int i = 0; i < 48; ++i) x[i] = right[kE[i] - 1] ^ subkey[i];
    uint8_t s[32];
    for (int box = 0; box < 8; ++box) {
        const uint8_t* b = x + box * 6;
        // In each 6-bit group, the outer bits choose one of 4 rows and the inner four choose one
        // of 16 columns. For example, bits 1 0 1 1 0 1 give row 3 and column 6, which is entry 54
        // of that box.
        int row = (b[0] << 1) | b[5];
        int col = (b[1] << 3) | (b[2] << 2) | (b[3] << 1) | b[4];
        uint8_t v = kSBox[box][row * 16 + col];
        // The 4-bit box output is unpacked most significant bit first into its four slots of s.
        for (int i = 0; i < 4; ++i) s[box * 4 + i] = (v >> (3 - i)) & 1;
    }
    for (int i = 0; i < 32; ++i) out[i] = s[kP[i] - 1];
}

void DesEncryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
    DesBlock(in, key, out, false);
}

void DesDecryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
    DesBlock(in, key, out, true);
}

// Example: length 13 puts 80 at index 13 and 00 at indexes 14 and 15, leaving *length at 16.
int IsoPad(uint8_t* buffer, size_t* length) {
    buffer[(*length)++] = 0x80;
    while (*length % 8 != 0) buffer[(*length)++] = 0x00;
    return 0;
}

size_t DesEcbEncrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]) {
    return EcbRun(out, in, length, key, kDesEcbWorkArea, DesBlockFn, false);
}

size_t DesEcbDecrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]) {
    return EcbRun(out, in, length, key, kDesEcbWorkArea, DesBlockFn, true);
}

size_t TripleDesEcbEncrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]) {
    return EcbRun(out, in, length, key, kTripleDesWorkArea, TripleDesBlock, false);
}

size_t TripleDesEcbDecrypt(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]) {
    return EcbRun(out, in, length, key, kTripleDesWorkArea, TripleDesBlock, true);
}

int DesMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
           size_t length) {
    return CbcMac(key, iv, data, mac, length, false);
}

int TripleDesMac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
                 size_t length) {
    return CbcMac(key, iv, data, mac, length, true);
}

// Both inputs are single 8-byte blocks, so EcbRun adds no padding and each call writes exactly 8
// bytes into its half of out.
int DiversifyKey(const uint8_t key[16], const uint8_t data[8], uint8_t out[16]) {
    uint8_t inverted[8];
    for (int i = 0; i < 8; ++i) inverted[i] = data[i] ^ 0xFF;
    TripleDesEcbEncrypt(out, data, 8, key);
    TripleDesEcbEncrypt(out + 8, inverted, 8, key);
    return 1;
}

void KeyChainEncrypt(const uint8_t* in, uint8_t* out, const uint8_t key[8], size_t length) {
    uint8_t running[8];
    memcpy(running, key, 8);
    // Only whole blocks are processed: with length 20, two blocks are written and the last 4 bytes
    // of out are left untouched. The next key is read back from out, so out must hold this block's
    // ciphertext when the key is formed.
    for (size_t off = 0; off + 8 <= length; off += 8) {
        DesEncryptBlock(in + off, running, out + off);
        for (int i = 0; i < 8; ++i) running[i] = out[off + i] ^ key[i];
    }
}

// This mirrors KeyChainEncrypt. The running key comes from the saved ciphertext rather than from
// the output, which is why the block is copied first.
void KeyChainDecrypt(const uint8_t* in, uint8_t* out, const uint8_t key[8], size_t length) {
    uint8_t running[8];
    memcpy(running, key, 8);
    for (size_t off = 0; off + 8 <= length; off += 8) {
        uint8_t cipher[8];
        memcpy(cipher, in + off, 8);  // in and out may be the same buffer
        DesDecryptBlock(cipher, running, out + off);
        for (int i = 0; i < 8; ++i) running[i] = cipher[i] ^ key[i];
    }
}
