// The one PIN rule of every dialog: what the dialogs tell the user, what the verify dialog
// accepts and what the change and set dialogs accept for old and new PINs.
#pragma once

#include <cstddef>

namespace rodezoz {

constexpr size_t kMinPinLength = 6;
constexpr size_t kMaxPinLength = 16;

// PIN characters are the printable ASCII characters that the soft keyboard offers, so a
// character is always one byte in the caller's buffer.
constexpr bool IsPinCharacter(char32_t c) { return c >= 33 && c <= 126; }

constexpr bool IsPinLengthValid(size_t length) {
    return length >= kMinPinLength && length <= kMaxPinLength;
}

}  // namespace rodezoz
