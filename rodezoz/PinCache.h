// A PIN as the user enters it, one character at a time. The characters live in a fixed buffer
// that never moves or grows, and are wiped whenever they are removed or the cache dies, so no
// stray copy of the PIN stays in memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace rodezoz {

class PinCache {
public:
    // Far more than any valid PIN, so that an over-long entry is still seen (and refused).
    static constexpr size_t kCapacity = 64;

    PinCache() = default;
    PinCache(const PinCache& other);
    PinCache& operator=(const PinCache& other);
    // Moving copies and wipes the source.
    PinCache(PinCache&& other) noexcept;
    PinCache& operator=(PinCache&& other) noexcept;
    ~PinCache();

    // Appends one character; false when the cache is full.
    bool Append(char c);
    void RemoveLast();
    void Clear();

    size_t Size() const { return m_length; }
    bool Empty() const { return m_length == 0; }
    const char* Data() const { return m_chars; }
    std::string_view View() const { return {m_chars, m_length}; }
    bool operator==(const PinCache& other) const { return View() == other.View(); }
    bool operator!=(const PinCache& other) const { return !(*this == other); }

private:
    char m_chars[kCapacity] = {};
    size_t m_length = 0;
};

}  // namespace rodezoz
