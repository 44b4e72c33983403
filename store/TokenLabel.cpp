#include "store/TokenLabel.h"

#include <cstring>

namespace {
// A UTF-8 continuation byte (10xxxxxx); a character has at most three of them.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
constexpr size_t kMaxContinuation = 3;
}  // namespace

size_t TokenLabel::FitLength(const char* text) {
    const size_t n = strnlen(text, kWidth + 1);
    if (n <= kWidth) return n;
    // text[kWidth] exists: step back over the continuation bytes of a character cut there.
    size_t cut = kWidth;
    while (cut > kWidth - kMaxContinuation && IsContinuation(text[cut])) --cut;
    // Not UTF-8 (more continuation bytes than a character holds): cut at the width.
    return IsContinuation(text[cut]) ? kWidth : cut;
}

bool TokenLabel::Form(const char* text, char out[kWidth]) {
    std::memset(out, ' ', kWidth);
    if (text == nullptr) return false;
    std::memcpy(out, text, FitLength(text));
    return true;
}
