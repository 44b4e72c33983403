// Bytes that hold a secret (a PIN, a key, an APDU or an answer that may carry either): the
// memory is wiped whenever the vector lets it go, also when it grows and moves.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// The one wipe for secrets outside a SecureBytes; explicit_bzero is never dropped by the
// compiler, unlike a memset just before the buffer dies.
inline void SecureWipe(void* data, size_t length) {
    if (data != nullptr && length != 0) explicit_bzero(data, length);
}

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }
};
template <typename T, typename U>
bool operator==(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
    return true;
}
template <typename T, typename U>
bool operator!=(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
    return false;
}

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A secret of fixed size kept in place (a PIN block, a key, a scratch block): wiped when it
// goes out of scope, so no return path can leave it behind.
template <size_t N>
class SecureArray {
public:
    SecureArray() = default;
    ~SecureArray() { SecureWipe(m_bytes, N); }
    SecureArray(const SecureArray&) = delete;
    SecureArray& operator=(const SecureArray&) = delete;

    uint8_t* data() { return m_bytes; }
    const uint8_t* data() const { return m_bytes; }
    static constexpr size_t size() { return N; }
    uint8_t& operator[](size_t i) { return m_bytes[i]; }
    const uint8_t& operator[](size_t i) const { return m_bytes[i]; }

private:
    uint8_t m_bytes[N] = {};
};
