/*
 * Classifies a PIN with three weakness tests over its raw bytes and folds them into one code. The
 * tests run in a fixed order, so a PIN that matches several gets the first code.
 */
#include "tool/PinRules.h"

namespace hm {

namespace {
// Reading through signed char gives the same comparisons where plain char is unsigned, so 0x7F
// followed by 0x80 is not a step up.
int At(const char* pin, size_t i) { return static_cast<signed char>(pin[i]); }
}  // namespace

bool IsSequentialPwd(const char* pin, size_t n) {
    if (n == 0) return false;
    bool up = true, down = true;
    for (size_t i = 1; i < n; ++i) {
        up = up && At(pin, i) == At(pin, i - 1) + 1;
        down = down && At(pin, i) == At(pin, i - 1) - 1;
    }
    return up || down;
}

bool IsDuplicatedPwd(const char* pin, size_t n) {
    // Odd lengths fail at once, which also keeps pin[i + 1] within the n bytes.
    if (n == 0 || n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2)
        if (pin[i] != pin[i + 1]) return false;
    return true;
}

bool IsLessThreeDiffPwd(const char* pin, size_t n) {
    // An empty PIN counts as weak. "aab" gives true, and "abc" returns false on reaching 'c'.
    if (n == 0) return true;
    const char first = pin[0];
    bool haveSecond = false;
    char second = 0;
    for (size_t i = 1; i < n; ++i) {
        if (pin[i] == first || (haveSecond && pin[i] == second)) continue;
        if (haveSecond) return false;
        haveSecond = true;
        second = pin[i];
    }
    return true;
}

int IntensityCheck(const char* pin, size_t n) {
    // "1122" is both pairs and fewer than three different bytes; this order gives it -6.
    if (IsDuplicatedPwd(pin, n)) return -6;
    if (IsSequentialPwd(pin, n)) return -7;
    if (IsLessThreeDiffPwd(pin, n)) return -5;
    return 0;
}

}  // namespace hm
