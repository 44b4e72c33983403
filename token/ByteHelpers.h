// Byte helpers of the token driver: hex text, byte order, digit conversion, block padding and
// XOR. They work on caller buffers and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

// 2n upper-case hex digits and a NUL; fails (0) on a null pointer or a capacity below 2n;
// sets *capacity to 2n and returns 1.
int BytesToHex(const uint8_t* bytes, size_t count, char* text, size_t* capacity);
// 2n upper-case hex digits and a NUL (text must hold 2n + 1); returns 1.
int BytesToHexText(const uint8_t* bytes, char* text, size_t count);
// Pairs of hex digits (either case) to bytes; 0 on any other character or an odd count,
// otherwise the first output byte.
int HexToBytes(const char* text, uint8_t* bytes, size_t characters);
uint64_t BytesToU64(const uint8_t* bytes, size_t count);
void U64ToBytes(uint64_t value, uint8_t* bytes, size_t count);
// Digits of the base; mostSignificantFirst: the first byte is the most significant digit.
uint32_t DigitsToInt(const uint8_t* bytes, size_t count, uint32_t base, bool mostSignificantFirst);
// Writes count base digits, least significant first, then reversed when reverse is set.
void IntToDigits(uint32_t value, uint8_t* bytes, size_t count, uint32_t base, bool reverse);
void ReverseBlocks(uint8_t* buffer, size_t length, size_t blockSize);
int BytesEqual(const uint8_t* a, const uint8_t* b, size_t count);
// PKCS-style block padding: p = block - (length mod block) bytes of value p at pad.
int FillBlockPad(uint8_t* pad, size_t blockSize, size_t dataLength, size_t capacity);
int StripBlockPad(const uint8_t* data, size_t blockSize, size_t length, size_t* outLength);
void XorBytes(uint8_t* destination, const uint8_t* source, uint8_t count);
void XorHalves(const uint8_t in[16], uint8_t out[8]);
void ReverseBytes(uint8_t* buffer, size_t count);
uint16_t ReadU16(const void* p);
uint32_t ReadU32(const void* p);
uint32_t LoadU32(const void* p);
