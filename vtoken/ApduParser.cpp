/*
 * Splits a command APDU by its total length. Exactly 5 bytes is a header with a short Le. Exactly
 * 7 bytes whose byte 4 is 00 is a header with a two-byte Le. Otherwise byte 4 is a short Lc, or,
 * when it is 00, the first byte of an extended Lc, and ParseLe takes whatever follows the data.
 */
#include "vtoken/ApduParser.h"

namespace vtoken {
namespace {

// 0, 1 or 3 bytes after the data: none, short or extended Le.
bool ParseLe(const std::vector<uint8_t>& apdu, size_t pos, uint32_t* le) {
    size_t rest = apdu.size() - pos;
    // Any count other than 0, 1 or 3 bytes after the data is refused, 2 included.
    if (rest == 0) {
        *le = 0;
    } else if (rest == 1) {
        *le = apdu[pos];
    } else if (rest == 3) {
        *le = (uint32_t(apdu[pos]) << 16) | (uint32_t(apdu[pos + 1]) << 8) | apdu[pos + 2];
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool ParseApdu(const std::vector<uint8_t>& apdu, ParsedApdu* out) {
    const size_t total = apdu.size();
    if (total < 5) return false;
    ParsedApdu p;
    p.cla = apdu[0];
    p.ins = apdu[1];
    p.p1 = apdu[2];
    p.p2 = apdu[3];
    // For 5 bytes, Le 00 gives 0, which the struct reads as none asked.
    if (total == 5) {
        p.le = apdu[4];
    } else if (total == 7 && apdu[4] == 0) {
        p.le = (uint32_t(apdu[5]) << 8) | apdu[6];
    } else if (apdu[4] != 0) {
        size_t lc = apdu[4];
        if (total < 5 + lc) return false;
        p.data.assign(apdu.begin() + 5, apdu.begin() + 5 + lc);
        if (!ParseLe(apdu, 5 + lc, &p.le)) return false;
    } else {
        // Byte 4 is 00 and at least an extended Lc must follow.
        if (total < 7) return false;
        size_t lc = (size_t(apdu[5]) << 8) | apdu[6];
        // An extended Lc of 0 is refused, because the extended form must carry data.
        if (lc == 0 || total < 7 + lc) return false;
        p.data.assign(apdu.begin() + 7, apdu.begin() + 7 + lc);
        if (!ParseLe(apdu, 7 + lc, &p.le)) return false;
    }
    *out = std::move(p);
    return true;
}

}  // namespace vtoken
