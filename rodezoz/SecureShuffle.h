// Uniform random permutations from the operating system's cryptographic random source, for
// dealing the soft keyboard's keys so that the position of a click does not tell the key.
#pragma once

#include <cstddef>
#include <string>

namespace rodezoz {

// A uniformly distributed number in [0, bound) (bound > 0), without modulo bias.
// False when the random source fails.
bool SecureRandomBelow(size_t bound, size_t* out);

// Fisher-Yates shuffle of the characters. False (text unchanged) when the random source fails.
bool SecureShuffle(std::string& text);

}  // namespace rodezoz
