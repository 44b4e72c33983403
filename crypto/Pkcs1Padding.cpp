/*
 * Builds and checks PKCS#1 v1.5 blocks of k bytes. The add functions write the leading zero, the
 * type byte, a filler of at least kMinFiller bytes, a zero separator and the data. The check
 * functions take the block without its leading zero and copy out the data after the separator.
 */
#include "crypto/Pkcs1Padding.h"

#include <cstring>

#include "crypto/RandomBytes.h"

namespace {
constexpr uint32_t kMinFiller = 8;
}

int pkcs1_add_padding_type2(uint8_t* block, uint32_t k, const uint8_t* data, uint32_t n) {
    if (block == nullptr || (data == nullptr && n != 0) || k < 11 || n > k - 11) return 0;
    // n <= k - 11 keeps the filler at least 8 bytes long; for k = 128 and n = 20 it is 105.
    const uint32_t filler = k - 3 - n;
    block[0] = 0x00;
    block[1] = 0x02;
    if (GenRandomBytes(block + 2, filler) < 1) return 0;
    // Each zero byte is redrawn on its own until it is non-zero, since a zero would be read back
    // as the separator.
    for (uint32_t i = 0; i < filler; ++i) {
        while (block[2 + i] == 0) {
            if (GenRandomBytes(block + 2 + i, 1) < 1) return 0;
        }
    }
    block[2 + filler] = 0x00;
    if (n) std::memcpy(block + 3 + filler, data, n);
    return 1;
}

int pkcs1_add_padding_type1(uint8_t* block, uint32_t k, const uint8_t* data, uint32_t n) {
    if (block == nullptr || (data == nullptr && n != 0) || k < 11 || n > k - 11) return 0;
    const uint32_t filler = k - 3 - n;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, filler);
    block[2 + filler] = 0x00;
    if (n) std::memcpy(block + 3 + filler, data, n);
    return 1;
}

int pkcs1_check_padding_type2(uint8_t* out, uint32_t outCap, const uint8_t* block, uint32_t f,
                              uint32_t k) {
    if (block == nullptr || f < 2 || k != f + 1) return -1;
    // Walk every byte whatever the content, so the time does not tell where a block is bad.
    uint32_t bad = uint32_t(block[0] ^ 0x02);
    uint32_t found = 0;   // all ones once the separator was seen
    uint32_t sepPos = 0;  // index of the separator within block[1..]
    for (uint32_t i = 1; i < f; ++i) {
        // 1 when the byte is zero: for any non-zero byte x, x | -x has bit 31 set.
        const uint32_t isZero = ((uint32_t(block[i]) | (0u - uint32_t(block[i]))) >> 31) ^ 1u;
        const uint32_t first = isZero & ~found & 1u;
        sepPos |= (0u - first) & (i - 1);
        found |= 0u - first;
    }
    bad |= ~found & 1u;
    bad |= uint32_t(sepPos < kMinFiller);
    // Example: f = 15, filler in block[1..8] and separator at block[9] give sepPos 8 and dataLen
    // 5, copied from block[10..14].
    const uint32_t dataLen = f - 2 - sepPos;
    bad |= uint32_t(dataLen > outCap) & found & 1u;
    if (bad != 0 || (out == nullptr && dataLen != 0)) return -1;
    if (dataLen) std::memcpy(out, block + 2 + sepPos, dataLen);
    return int(dataLen);
}

int pkcs1_check_padding_type1(uint8_t* out, uint32_t outCap, const uint8_t* block, uint32_t f,
                              uint32_t k) {
    if (block == nullptr || f < 2 || k != f + 1 || block[0] != 0x01) return -1;
    uint32_t i = 1;
    // Unlike the type-2 check, this returns at the first byte that is neither FF nor the zero
    // separator.
    for (; i < f; ++i) {
        if (block[i] == 0x00) break;
        if (block[i] != 0xFF) return -1;
    }
    if (i >= f) return -1;
    const uint32_t fillerLen = i - 1;
    if (fillerLen < kMinFiller) return -1;
    const uint32_t dataLen = f - 2 - fillerLen;
    if (dataLen > outCap || (out == nullptr && dataLen != 0)) return -1;
    if (dataLen) std::memcpy(out, block + i + 1, dataLen);
    return int(dataLen);
}
