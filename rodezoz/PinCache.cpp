/*
 * Keeps the PIN in the fixed array and wipes it with SecureWipe: the whole buffer on Clear and in
 * the destructor, one byte on RemoveLast. Copying wipes the target first and then copies only the
 * used length. Moving copies and then clears the source, so the source's characters do not remain.
 */
#include "rodezoz/PinCache.h"

#include <cstring>

#include "runtime/SecureBytes.h"

namespace rodezoz {

PinCache::PinCache(const PinCache& other) { *this = other; }

PinCache& PinCache::operator=(const PinCache& other) {
    if (this != &other) {
        Clear();
        // Clear has already wiped the target's old characters, which may run longer than the
        // source's.
        std::memcpy(m_chars, other.m_chars, other.m_length);
        m_length = other.m_length;
    }
    return *this;
}

PinCache::PinCache(PinCache&& other) noexcept { *this = std::move(other); }

PinCache& PinCache::operator=(PinCache&& other) noexcept {
    if (this != &other) {
        *this = static_cast<const PinCache&>(other);
        other.Clear();
    }
    return *this;
}

PinCache::~PinCache() { Clear(); }

bool PinCache::Append(char c) {
    if (m_length >= kCapacity) return false;
    m_chars[m_length++] = c;
    return true;
}

void PinCache::RemoveLast() {
    if (m_length == 0) return;
    m_chars[--m_length] = 0;
    SecureWipe(&m_chars[m_length], 1);
}

void PinCache::Clear() {
    SecureWipe(m_chars, sizeof m_chars);
    m_length = 0;
}

}  // namespace rodezoz
