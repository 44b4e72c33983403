// The token's extended information as handed to applications unchanged: a packed 84-byte
// record with little-endian words. The caller zeroes it before it is filled.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct TokenExtInfo {
    uint8_t zero[2];
    uint8_t storeKind;  // 1 application present, 4 none
    uint8_t version;    // 255 when the token does not report it
    uint8_t atrInfo[2];
    uint8_t atr[32];
    uint64_t atrLength;
    uint8_t zero2[6];
    uint8_t serial[16];
    uint64_t serialLength;
    uint64_t infoWord;  // 0xFFFFFFFF when the token does not report it
};
#pragma pack(pop)

static_assert(sizeof(TokenExtInfo) == 84, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, storeKind) == 2, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, atrInfo) == 4, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, atr) == 6, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, atrLength) == 38, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, serial) == 52, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, serialLength) == 68, "TokenExtInfo layout");
static_assert(offsetof(TokenExtInfo, infoWord) == 76, "TokenExtInfo layout");
