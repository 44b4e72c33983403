/*
 * Fills 64-bit words from getrandom, retrying on short reads and EINTR, and reduces them to a
 * bound by rejection. The shuffle draws every index before swapping any character.
 */
#include "rodezoz/SecureShuffle.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace rodezoz {

namespace {

bool RandomWord(uint64_t* out) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out);
    size_t filled = 0;
    while (filled < sizeof *out) {
        const ssize_t got = getrandom(bytes + filled, sizeof *out - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

// Example: for bound 10, UINT64_MAX % 10 is 5, so the five largest words are redrawn and the rest
// split evenly over 0..9. A zero bound fails without drawing.
bool SecureRandomBelow(size_t bound, size_t* out) {
    if (bound == 0) return false;
    // Draws at or above the largest multiple of bound are redrawn, so every result is
    // equally likely.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
    uint64_t word = 0;
    do {
        if (!RandomWord(&word)) return false;
    } while (word >= limit);
    *out = static_cast<size_t>(word % bound);
    return true;
}

bool SecureShuffle(std::string& text) {
    std::vector<size_t> picks(text.size());
    // All picks are drawn first, so a failing draw returns with text unchanged. For size 3,
    // picks[2] is in 0..2 and picks[1] in 0..1; strings shorter than 2 draw nothing.
    for (size_t i = text.size(); i > 1; --i) {
        if (!SecureRandomBelow(i, &picks[i - 1])) return false;
    }
    for (size_t i = text.size(); i > 1; --i) std::swap(text[i - 1], text[picks[i - 1]]);
    return true;
}

}  // namespace rodezoz
