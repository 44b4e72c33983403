/*
 * Fills record fields: width 4 and text "ab" give a, b, blank, blank; "abcde" fails untouched.
 */
#include "p11/PaddedText.h"

#include <cstring>

bool CopyPadded(unsigned char* field, const char* text, size_t width) {
    if (field == nullptr || text == nullptr) return false;
    size_t length = strlen(text);
    if (length > width) return false;
    memset(field, ' ', width);
    memcpy(field, text, length);
    return true;
}
