// The tests' byte strings: from text, from hex (white space allowed), to hex, and joined.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace hmtest {

using Bytes = std::vector<unsigned char>;

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Hex(const std::string& hex) {
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Upper-case hex digits, pairs joined by the separator.
inline std::string ToHex(const unsigned char* bytes, size_t count, const char* separator = "") {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        if (i != 0) text += separator;
        text += digits;
    }
    return text;
}

inline std::string ToHex(const Bytes& bytes, const char* separator = "") {
    return ToHex(bytes.data(), bytes.size(), separator);
}

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace hmtest
