// Strength rules for a new user PIN, over its bytes (compared as signed 8-bit values).
#pragma once

#include <cstddef>

namespace hm {

// Every byte one more than the one before, or every byte one less; one byte counts.
bool IsSequentialPwd(const char* pin, size_t n);
// An even length made of pairs of equal bytes at (0,1), (2,3), ...
bool IsDuplicatedPwd(const char* pin, size_t n);
// Fewer than three different bytes.
bool IsLessThreeDiffPwd(const char* pin, size_t n);
// -6 pairs, else -7 sequential, else -5 fewer than three different bytes, else 0 (strong).
int IntensityCheck(const char* pin, size_t n);

}  // namespace hm
