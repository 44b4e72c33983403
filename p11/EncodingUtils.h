// Text and byte helpers for certificate handling: base64, PEM to DER, the serial-number element
// of a DER certificate, a quote-aware word splitter, byte reversal and a character-class
// rating. They keep no state and report through their results only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// RFC 4648 without line breaks; `out` holds 4 characters per started group of 3 bytes plus a
// terminating zero. Returns the characters written (0 for a length of 0 or less).
int64_t Base64Encode(char* out, const unsigned char* in, int64_t length);
// The 6-bit value; "=" gives 0, line feed and carriage return -1, anything else -2.
int8_t Base64CharValue(char c);
// 3 bytes per group of 4 characters are written; returns the data bytes (padding not
// counted), or -1 for a length that is not a multiple of 4 or a character outside the
// alphabet.
int64_t Base64Decode(unsigned char* out, const char* in, int64_t length);
// DER bytes of a PEM-armoured (or bare base64) text: their count, -1 for malformed text, 0
// when `capacity` is too small (nothing written).
int64_t PemToDer(const char* text, int64_t length, unsigned char* out, int64_t capacity);
// Copies the serial-number INTEGER element (tag, length and content) of a DER certificate:
// its size (a null `out` only asks for it); -1 null input; -2 no leading SEQUENCE; -3 an
// unexpected or truncated structure; 0 when `capacity` is too small.
int64_t CopyCertSerialField(const unsigned char* der, int64_t length, unsigned char* out,
                            int64_t capacity);
// Appends the blank/tab separated words of `text` to `words`; a double-quoted part is one word.
// False for an empty text.
bool SplitQuoted(const std::string& text, std::vector<std::string>& words);
void ReverseBytes(unsigned char* buffer, int64_t length);
// -1, 0 or 1 by the classes of characters present (symbols, digits, upper, lower) and length.
int RateCharClasses(const char* text, int32_t length);
