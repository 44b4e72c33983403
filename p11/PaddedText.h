// Blank-padded fixed-width text fields of the PKCS#11 information records.
#pragma once

#include <cstddef>

// Fills `width` bytes with blanks and copies `text` to the start, without a terminating zero.
// A text longer than the field (or a null argument) leaves the field unchanged: false.
bool CopyPadded(unsigned char* field, const char* text, size_t width);
