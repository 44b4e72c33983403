/*
 * Small encoding helpers for the module: base64 in both directions, PEM text to DER, copying a
 * certificate's serial-number field, splitting quoted words, reversing bytes and rating a
 * password's character classes. Length-returning functions give a byte count, 0 when the output is
 * too small, and negative values for bad input.
 */
#include "p11/EncodingUtils.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kArmour[] = "-----";
constexpr size_t kArmourLength = 5;

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool IsBase64OrPad(char c) { return IsBase64Char(c) || c == '='; }

// The first armour marker in [from, end), or null.
const char* FindArmour(const char* from, const char* end) {
    for (const char* p = from; p + kArmourLength <= end; ++p) {
        if (memcmp(p, kArmour, kArmourLength) == 0) return p;
    }
    return nullptr;
}

}  // namespace

// out must hold 4 * ceil(length / 3) + 1 characters. One byte 0x4D gives "TQ==" and returns 4; the
// NUL is not counted.
int64_t Base64Encode(char* out, const unsigned char* in, int64_t length) {
    if (out == nullptr) return 0;
    if (in == nullptr || length <= 0) {
        out[0] = '\0';
        return 0;
    }
    int64_t written = 0;
    for (int64_t i = 0; i < length; i += 3) {
        int64_t left = length - i;
        uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) bits |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) bits |= in[i + 2];
        out[written++] = kAlphabet[(bits >> 18) & 0x3F];
        out[written++] = kAlphabet[(bits >> 12) & 0x3F];
        // Missing input bytes become '=' padding, one per absent byte.
        out[written++] = left > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
        out[written++] = left > 2 ? kAlphabet[bits & 0x3F] : '=';
    }
    out[written] = '\0';
    return written;
}

// '=' maps to 0 so padding adds zero bits, and line breaks give -1 and anything else -2;
// Base64Decode filters both out beforehand.
int8_t Base64CharValue(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    if (c == '\n' || c == '\r') return -1;
    return -2;
}

// out must hold length / 4 * 3 bytes, since every group writes three bytes before the padding is
// subtracted. "TQ==" writes 3 and returns 1.
int64_t Base64Decode(unsigned char* out, const char* in, int64_t length) {
    if (length < 0 || length % 4 != 0) return -1;
    if (length == 0) return 0;
    if (out == nullptr || in == nullptr) return -1;
    for (int64_t i = 0; i < length; ++i) {
        if (!IsBase64OrPad(in[i])) return -1;
    }
    int64_t written = 0;
    for (int64_t i = 0; i < length; i += 4) {
        int a = Base64CharValue(in[i]), b = Base64CharValue(in[i + 1]);
        int c = Base64CharValue(in[i + 2]), d = Base64CharValue(in[i + 3]);
        out[written++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        out[written++] = static_cast<unsigned char>((b << 4) | (c >> 2));
        out[written++] = static_cast<unsigned char>((c << 6) | d);
    }
    // Valid base64 ends in at most two pad characters.
    int pad = 0;
    // At most two trailing '=' are counted, and each drops one decoded byte.
    for (int64_t i = length - 1; i >= 0 && pad < 2 && in[i] == '='; --i) ++pad;
    return written - pad;
}

// With armour, the body starts after the second "-----" (the end of the BEGIN line) and runs to
// the next one. Without armour, the whole text is the body.
int64_t PemToDer(const char* text, int64_t length, unsigned char* out, int64_t capacity) {
    if (text == nullptr || out == nullptr || length <= 0) return -1;
    const char* end = text + length;
    const char* start = text;
    const char* first = FindArmour(text, end);
    if (first != nullptr) {
        const char* second = FindArmour(first + kArmourLength, end);
        if (second == nullptr) return -1;
        start = second + kArmourLength;
    }
    while (start < end && (*start == '\n' || *start == '\r')) ++start;
    if (start >= end) return -1;
    if (!IsBase64OrPad(*start)) return -1;
    // The body runs to the closing armour line, or to the end of the text.
    const char* bodyEnd = FindArmour(start, end);
    if (bodyEnd == nullptr) bodyEnd = end;
    // For armoured text, the end is backed up to the last base64 or pad character, skipping the
    // line break before the closing marker.
    if (start != text) {
        if (bodyEnd == end) --bodyEnd;
        while (bodyEnd > start && !IsBase64OrPad(*bodyEnd)) --bodyEnd;
    }
    int64_t span = bodyEnd - start + 1;
    // If the estimated output exceeds capacity, the function returns 0 without decoding.
    if (span * 3 / 4 > capacity) return 0;
    std::vector<char> body;
    body.reserve(static_cast<size_t>(span));
    // Only base64 and pad characters are kept, so line breaks inside the body are dropped; the p <
    // end bound keeps the walk inside text.
    for (const char* p = start; p <= bodyEnd && p < end; ++p) {
        if (IsBase64OrPad(*p)) body.push_back(*p);
    }
    return Base64Decode(out, body.data(), static_cast<int64_t>(body.size()));
}

// Walks Certificate SEQUENCE, tbsCertificate SEQUENCE and optional [0] version to the serialNumber
// INTEGER, then copies that whole TLV. It returns -1 for null, -2 when the data is not a SEQUENCE,
// -3 when malformed, 0 when out is too small, and otherwise the size; a null out asks for the
// size.
int64_t CopyCertSerialField(const unsigned char* der, int64_t length, unsigned char* out,
                            int64_t capacity) {
    if (der == nullptr) return -1;
    if (length < 1 || der[0] != 0x30) return -2;
    // Every step is checked against the input length: the walk never reads past it.
    auto has = [length](int64_t pos, int64_t count) { return pos >= 0 && pos + count <= length; };
    int64_t p = 1;
    if (!has(p, 1)) return -3;
    p += der[p] > 0x80 ? 1 + (der[p] & 0x0F) : 1;
    if (!has(p, 2) || der[p] != 0x30) return -3;
    ++p;
    p += der[p] >= 0x80 ? 1 + (der[p] & 0x0F) : 1;
    if (!has(p, 1)) return -3;
    // The [0] version is skipped using its single short length byte.
    if (der[p] == 0xA0) {
        if (!has(p, 2)) return -3;
        p += 2 + der[p + 1];
    }
    if (!has(p, 2) || der[p] != 0x02) return -3;
    unsigned lengthOctet = der[p + 1];
    int64_t content = 0;
    int64_t lengthField = 1;
    if (lengthOctet <= 0x80) {
        content = lengthOctet;
    } else {
        // A long-form length gives its byte count in the low bits. 0x82 0x01 0x00 means 256
        // content bytes, a 3-byte length field and a size of 260.
        int k = lengthOctet & 0x0F;
        if (k > 4 || !has(p + 2, k)) return -3;
        for (int i = 0; i < k; ++i) content = (content << 8) | der[p + 2 + i];
        lengthField = 1 + k;
    }
    int64_t size = 1 + lengthField + content;
    if (!has(p, size)) return -3;
    if (out == nullptr) return size;
    if (capacity < size) return 0;
    memcpy(out, der + p, static_cast<size_t>(size));
    return size;
}

// Words are appended to words and never cleared. A quoted part keeps its inner spaces and is
// dropped if blank, and an unclosed quote runs to the end. The result is false only for empty
// text.
bool SplitQuoted(const std::string& text, std::vector<std::string>& words) {
    if (text.empty()) return false;
    const std::string separators = " \t";
    size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string::npos) break;
        if (text[pos] == '"') {
            size_t close = text.find('"', pos + 1);
            size_t stop = close == std::string::npos ? text.size() : close;
            std::string part = text.substr(pos + 1, stop - pos - 1);
            if (part.find_first_not_of(separators) != std::string::npos) words.push_back(part);
            pos = close == std::string::npos ? text.size() : close + 1;
        } else {
            size_t stop = text.find_first_of(separators, pos);
            if (stop == std::string::npos) stop = text.size();
            words.push_back(text.substr(pos, stop - pos));
            pos = stop;
        }
    }
    return true;
}

// Reverses in place; with an odd length the middle byte stays put.
void ReverseBytes(unsigned char* buffer, int64_t length) {
    if (buffer == nullptr) return;
    for (int64_t i = 0; i < length / 2; ++i) {
        unsigned char t = buffer[i];
        buffer[i] = buffer[length - 1 - i];
        buffer[length - 1 - i] = t;
    }
}

// Rates a password as -1 (weak), 0 or 1 from its mix of classes and its length. "abc12345" (digit
// and lower, 8 characters) gives 0, and "Passw0rd!" (all four classes) gives 1. Bytes outside
// printable ASCII add no class.
int RateCharClasses(const char* text, int32_t length) {
    if (text == nullptr || length < 1) return -1;
    enum { kSymbol = 1, kDigit = 2, kUpper = 4, kLower = 8 };
    int mask = 0;
    for (int32_t i = 0; i < length; ++i) {
        signed char c = static_cast<signed char>(text[i]);
        if (c >= '0' && c <= '9') {
            mask |= kDigit;
        } else if (c >= 'A' && c <= 'Z') {
            mask |= kUpper;
        } else if (c >= 'a' && c <= 'z') {
            mask |= kLower;
        } else if (c >= 0x20 && c <= 0x7E) {
            mask |= kSymbol;
        }
    }
    // Anything shorter than four characters is weak, whatever its classes.
    if (length < 4) return -1;
    switch (mask) {
        case 0:
        case kDigit:
        case kUpper:
        case kLower:
            return length <= 16 ? -1 : 0;
        case kSymbol:
        case kDigit | kUpper:
        case kDigit | kLower:
        case kUpper | kLower:
            return length <= 16 ? 0 : 1;
        case kSymbol | kDigit:
        case kSymbol | kUpper:
        case kSymbol | kLower:
            return length <= 8 ? 0 : 1;
        case kSymbol | kUpper | kLower:
            return length <= 4 ? 0 : 1;
        default:
            return 1;
    }
}
