/*
 * Splits a raw command into header, data and Le, choosing the layout from the total length first
 * and otherwise reading an Lc-led body.
 */
#include "vtoken/card/CardApdu.h"

namespace vtoken {

namespace {

// 0, 1 or 3 trailing bytes are the Le.
bool ParseLe(const Bytes& raw, size_t pos, size_t& le) {
    // The bytes after the data decide the Le. None gives 0, one byte is taken as it is, and three
    // bytes give a 16-bit value where 0 stands for 65536. Two bytes, or more than three, are
    // malformed.
    size_t left = raw.size() - pos;
    if (left == 0) {
        le = 0;
    } else if (left == 1) {
        le = raw[pos];
    } else if (left == 3) {
        le = (static_cast<size_t>(raw[pos + 1]) << 8) | raw[pos + 2];
        if (raw[pos] != 0 || le == 0) le = 65536;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<CardApdu> CardApdu::Parse(const Bytes& raw) {
    if (raw.size() < 4) return std::nullopt;
    CardApdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    size_t len = raw.size();
    if (len == 4) return a;
    if (len == 5) {
        a.le = raw[4];
        return a;
    }
    if (len == 7 && raw[4] == 0) {
        a.le = (static_cast<size_t>(raw[5]) << 8) | raw[6];
        if (a.le == 0) a.le = 65536;
        return a;
    }
    size_t lc = 0;
    size_t pos = 0;
    if (raw[4] != 0) {
        lc = raw[4];
        pos = 5;
    } else {
        // An extended Lc needs its two length bytes.
        if (len < 7) return std::nullopt;
        lc = (static_cast<size_t>(raw[5]) << 8) | raw[6];
        pos = 7;
    }
    // For example, 00 A4 04 00 02 3F 00 has seven bytes but a nonzero fifth byte. So Lc is 2, the
    // data is 3F 00 and no Le is left.
    if (lc > len - pos) return std::nullopt;
    a.data.assign(raw.begin() + pos, raw.begin() + pos + lc);
    if (!ParseLe(raw, pos + lc, a.le)) return std::nullopt;
    return a;
}

}  // namespace vtoken
