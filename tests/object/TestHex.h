// Hex helpers for the object tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Non-hex characters such as spaces are skipped, so grouped strings work; an odd last digit is
// dropped, so "3412 0" gives 34 12.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the characters as bytes, with no terminator.
inline std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}
