// A command APDU as the card receives it, in the driver's plain byte form.
#pragma once

#include <optional>

#include "vtoken/card/CardBytes.h"

namespace vtoken {

struct CardApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    size_t le = 0;  // 0: none given

    // Parses by total length: the driver pairs a 1-byte Lc with a 3-byte Le and the other way
    // round, so the usual ISO case rules do not apply. Nothing for a malformed command.
    static std::optional<CardApdu> Parse(const Bytes& raw);
};

}  // namespace vtoken
