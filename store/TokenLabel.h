// The 32-byte token label of the token information record: blank-padded, not terminated.
#pragma once

#include <cstddef>

namespace TokenLabel {

constexpr size_t kWidth = 32;

// Bytes of `text` that fit the label: all of it up to 32 bytes, else the longest start of at
// most 32 bytes that ends between two UTF-8 characters (a character is never split).
size_t FitLength(const char* text);
// Blanks the 32 bytes and copies the part of `text` that fits; false for a null text.
bool Form(const char* text, char out[kWidth]);

}  // namespace TokenLabel
