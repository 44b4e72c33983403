// The tests' byte strings: from text, from hex (white space allowed), and joined.
#pragma once

#include <cctype>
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

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace hmtest
