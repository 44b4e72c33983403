/*
 * Parses and builds one DER item header. The reader takes only low tag numbers and definite
 * lengths of up to four bytes, and checks that the content fits the input. The writer builds the
 * identifier and the shortest length in a vector, then either reports the size or copies header
 * and content.
 */
#include "crypto/Asn1Header.h"

#include <cstring>
#include <vector>

int myasn1_get_object(const uint8_t* in, int inLen, int* cls, int* constructed, int* tag,
                      const uint8_t** content, int* length) {
    if (in == nullptr || inLen < 2) return -1;
    const uint8_t id = in[0];
    if ((id & 0x1F) == 0x1F) return -1;  // high-tag-number form is not supported
    const uint8_t lenByte = in[1];
    int header = 2;
    uint32_t len = 0;
    if (lenByte == 0x80) return -1;  // indefinite form
    if (lenByte < 0x80) {
        len = lenByte;
    } else {
        const int n = lenByte & 0x7F;
        if (n > 4) return -1;
        // The n length bytes at offsets 2 to 1+n must all be present.
        if (inLen <= 1 + n) return -1;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | in[2 + i];
        // Lengths of 2^31 or more are refused so the int result cannot turn negative.
        if (v >= 0x80000000ull) return -1;
        if (2 + n + v > uint64_t(inLen)) return -1;
        len = uint32_t(v);
        header = 2 + n;
    }
    if (cls) *cls = id & 0xC0;
    if (constructed) *constructed = id & 0x20;
    if (tag) *tag = id & 0x1F;
    if (content) *content = in + header;
    if (length) *length = int(len);
    return int(len);
}

int myasn1_put_object(const uint8_t* content, uint32_t contentLen, int cls, int constructed,
                      uint8_t tag, uint8_t* out, uint32_t* outLen) {
    if (content == nullptr && contentLen != 0) return -1;
    std::vector<uint8_t> enc;
    const uint8_t lead = uint8_t((cls & 0xC0) | (constructed & 0x20));
    if (tag < 31) {
        enc.push_back(uint8_t(lead | tag));
    } else {
        enc.push_back(uint8_t(lead | 0x1F));
        // Tag 200 gives 0x1F with the class bits, then 0x81, then 0x48.
        if (tag >= 0x80) enc.push_back(uint8_t(0x80 | (tag >> 7)));
        enc.push_back(uint8_t(tag & 0x7F));
    }
    if (contentLen < 0x80) {
        enc.push_back(uint8_t(contentLen));
    } else {
        int n = 0;
        // Shortest big-endian length: 300 gives n = 2 and bytes 0x82 0x01 0x2C.
        for (uint32_t v = contentLen; v != 0; v >>= 8) ++n;
        enc.push_back(uint8_t(0x80 | n));
        for (int i = n - 1; i >= 0; --i) enc.push_back(uint8_t(contentLen >> (8 * i)));
    }
    const uint64_t total = uint64_t(enc.size()) + contentLen;
    if (total > 0x7FFFFFFF) return -1;
    if (out == nullptr && outLen == nullptr) return int(total);
    if (outLen == nullptr) return -1;
    if (out == nullptr) {
        *outLen = uint32_t(total);
        return int(total);
    }
    // Too small a buffer writes nothing and leaves *outLen as it was.
    if (*outLen < total) return -1;
    std::memcpy(out, enc.data(), enc.size());
    if (contentLen) std::memcpy(out + enc.size(), content, contentLen);
    *outLen = uint32_t(total);
    return int(total);
}
