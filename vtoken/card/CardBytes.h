// Byte strings and the small encoder/decoder the card uses for its saved state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

using Bytes = std::vector<uint8_t>;

inline Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

inline Bytes WithSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

inline Bytes Sw(uint16_t sw) { return WithSw({}, sw); }

// Appends length-prefixed fields (u32 little-endian length, then the bytes).
class ByteWriter {
public:
    void Put(const Bytes& field) {
        PutU32(static_cast<uint32_t>(field.size()));
        m_out.insert(m_out.end(), field.begin(), field.end());
    }
    void PutU32(uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    const Bytes& Data() const { return m_out; }

private:
    Bytes m_out;
};

// Reads what ByteWriter wrote; every length is checked against what is left.
class ByteReader {
public:
    explicit ByteReader(const Bytes& in) : m_in(in) {}
    bool GetU32(uint32_t& v) {
        if (m_in.size() - m_pos < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m_in[m_pos + i]) << (8 * i);
        m_pos += 4;
        return true;
    }
    bool Get(Bytes& field, size_t maxLen = 1u << 20) {
        uint32_t len = 0;
        if (!GetU32(len) || len > maxLen || len > m_in.size() - m_pos) return false;
        field.assign(m_in.begin() + m_pos, m_in.begin() + m_pos + len);
        m_pos += len;
        return true;
    }
    bool AtEnd() const { return m_pos == m_in.size(); }

private:
    const Bytes& m_in;
    size_t m_pos = 0;
};

}  // namespace vtoken
