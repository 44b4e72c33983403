// The values the memory tests plant in the module: 32 bytes computed from a seed, so that the
// probe that hands them over and the test that looks for them never pass them as text.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>

namespace sentinel {

constexpr size_t kLength = 32;
enum Kind : uint64_t { kKey = 1, kData = 2, kRc2Key = 3 };

// xorshift64* over the seed and the kind.
inline void Fill(uint64_t seed, Kind kind, uint8_t out[kLength]) {
    uint64_t x = (seed * 0x9E3779B97F4A7C15ULL) ^ (kind * 0xD1B54A32D192ED03ULL) ^ 0x5DEECE66DULL;
    for (size_t i = 0; i < kLength; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        out[i] = static_cast<uint8_t>((x * 0x2545F4914F6CDD1DULL) >> 56);
    }
}

// The value is the sentinel; the computed copy is wiped again.
inline bool Equal(uint64_t seed, Kind kind, const uint8_t* value, size_t length) {
    uint8_t expected[kLength];
    Fill(seed, kind, expected);
    const bool same = length == kLength && memcmp(value, expected, kLength) == 0;
    explicit_bzero(expected, sizeof(expected));
    return same;
}

}  // namespace sentinel
