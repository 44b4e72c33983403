/*
 * Stateless byte conversions used by the token driver. Hex text uses upper-case digits on output
 * and accepts either case on input. Integers are read and written big-endian, except ReadU16 and
 * ReadU32, which use host order. PKCS-style padding, XOR and block or byte reversal complete the
 * set, each working only on the buffers and counts the caller passes.
 */
#include "token/ByteHelpers.h"

#include <algorithm>
#include <cstring>

namespace {
// Indexed by a nibble, so each byte gives two characters, for example 0x3F gives "3F".
constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int BytesToHex(const uint8_t* bytes, size_t count, char* text, size_t* capacity) {
    if (!bytes || !text || !capacity || *capacity < 2 * count) return 0;
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    text[2 * count] = '\0';
    *capacity = 2 * count;
    return 1;
}

int BytesToHexText(const uint8_t* bytes, char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    text[2 * count] = '\0';
    return 1;
}

int HexToBytes(const char* text, uint8_t* bytes, size_t characters) {
    if (!text || !bytes || characters % 2 != 0) return 0;
    for (size_t i = 0; i < characters; i += 2) {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return 0;
        bytes[i / 2] = static_cast<uint8_t>((high << 4) | low);
    }
    // A result of 0 comes from a failure, from an empty input, or from a first byte of 00.
    return characters ? bytes[0] : 0;
}

uint64_t BytesToU64(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    // Big-endian: {0x01, 0x02} gives 0x0102. Beyond 8 bytes, the earlier bytes shift out of the
    // value.
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

void U64ToBytes(uint64_t value, uint8_t* bytes, size_t count) {
    for (size_t i = count; i > 0; --i) {
        // The last byte takes the lowest 8 bits. With count above 8 the leading bytes become 0,
        // and with count below 8 the high bytes are dropped.
        bytes[i - 1] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint32_t DigitsToInt(const uint8_t* bytes, size_t count, uint32_t base, bool mostSignificantFirst) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        // Base 10 digits {1,2,3} give 123 when the first is most significant and 321 when it is
        // not.
        value = value * base + bytes[mostSignificantFirst ? i : count - 1 - i];
    }
    return value;
}

void IntToDigits(uint32_t value, uint8_t* bytes, size_t count, uint32_t base, bool reverse) {
    if (base == 0) return;
    for (size_t i = 0; i < count; ++i) {
        // Example: 123 in base 10 with count 4 gives {3,2,1,0}, and with reverse set {0,1,2,3}.
        // Digits beyond count are dropped.
        bytes[i] = static_cast<uint8_t>(value % base);
        value /= base;
    }
    if (reverse) ReverseBytes(bytes, count);
}

void ReverseBlocks(uint8_t* buffer, size_t length, size_t blockSize) {
    if (!buffer || blockSize == 0) return;
    // Only whole blocks move. For length 20 and block 8 the two blocks swap and the last 4 bytes
    // stay in place.
    size_t blocks = length / blockSize;
    for (size_t i = 0; i < blocks / 2; ++i) {
        std::swap_ranges(buffer + i * blockSize, buffer + (i + 1) * blockSize,
                         buffer + (blocks - 1 - i) * blockSize);
    }
}

int BytesEqual(const uint8_t* a, const uint8_t* b, size_t count) {
    return memcmp(a, b, count) == 0 ? 1 : 0;
}

int FillBlockPad(uint8_t* pad, size_t blockSize, size_t dataLength, size_t capacity) {
    if (!pad || blockSize == 0 || blockSize > 255 || dataLength > capacity ||
        capacity < blockSize) {
        return 0;
    }
    // Example: block 8 and data length 13 give p = 3, written as three bytes of 0x03. A length of
    // 16 gives a full block of 0x08. The limit of 255 keeps p within one byte.
    size_t p = blockSize - dataLength % blockSize;
    if (dataLength + p > capacity) return 0;
    memset(pad, static_cast<int>(p), p);
    return 1;
}

int StripBlockPad(const uint8_t* data, size_t blockSize, size_t length, size_t* outLength) {
    if (!data || !outLength || length == 0 || length < blockSize) return 0;
    // The last byte is the pad count; only its range against the block size is checked before the
    // length is cut.
    size_t p = data[length - 1];
    if (p == 0 || p > blockSize) return 0;
    *outLength = length - p;
    return 1;
}

void XorBytes(uint8_t* destination, const uint8_t* source, uint8_t count) {
    // The uint8_t count limits one call to 255 bytes.
    for (uint8_t i = 0; i < count; ++i) destination[i] ^= source[i];
}

void XorHalves(const uint8_t in[16], uint8_t out[8]) {
    // Folds a 16-byte value to 8 bytes by XORing its two halves.
    for (int i = 0; i < 8; ++i) out[i] = in[i] ^ in[i + 8];
}

void ReverseBytes(uint8_t* buffer, size_t count) {
    if (buffer) std::reverse(buffer, buffer + count);
}

uint16_t ReadU16(const void* p) {
    uint16_t v;
    // memcpy allows an unaligned source; the value is in host byte order.
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t ReadU32(const void* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t LoadU32(const void* p) { return ReadU32(p); }
