// Splits a plain APDU into header, command data and expected length. The driver mixes the
// short and extended length forms, so the parse goes by total length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken {

struct ParsedApdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    std::vector<uint8_t> data;
    uint32_t le = 0;  // 0: none asked
};

// False for an APDU shorter than 5 bytes or whose lengths do not add up.
bool ParseApdu(const std::vector<uint8_t>& apdu, ParsedApdu* out);

}  // namespace vtoken
