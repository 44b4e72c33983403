// Values of token objects in the tests: bytes made from a seed, and the short form
// ("length.digest") in which a client lists a value, so that processes and the token's own files
// compare alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace storetest {

inline std::vector<uint8_t> SeededValue(size_t size, unsigned seed) {
    std::vector<uint8_t> value(size);
    for (size_t i = 0; i < size; ++i)
        value[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return value;
}

// FNV-1a over the bytes, with the length in front.
inline std::string Describe(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    char text[32];
    std::snprintf(text, sizeof text, "%zu.%08x", size, h);
    return text;
}

inline std::string Describe(const std::vector<uint8_t>& value) {
    return Describe(value.data(), value.size());
}

}  // namespace storetest
