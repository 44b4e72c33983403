// A byte buffer for plaintext and other secrets: wiped before its storage is released.
#pragma once

#include <string.h>
#include <strings.h>

#include <vector>

#include "runtime/pkcs11.h"

// Keeps secret bytes in a vector and zeroes them with explicit_bzero when destroyed and before any
// reallocation frees them; copying is deleted, so no second copy escapes the wipe.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t size = 0) : m_bytes(size) {}
    ~WipedBuffer() { Wipe(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    CK_BYTE* data() { return m_bytes.data(); }
    const CK_BYTE* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    void resize(size_t size) {
        // Growing past capacity reallocates, so the old bytes are zeroed first and the kept prefix
        // then reads as zeros.
        if (size > m_bytes.capacity()) Wipe();
        m_bytes.resize(size);
    }
    void Wipe() {
        if (!m_bytes.empty()) explicit_bzero(m_bytes.data(), m_bytes.size());
    }

private:
    std::vector<CK_BYTE> m_bytes;
};
