/*
 * A byte queue that keeps its unread bytes between m_read and m_write in one heap buffer. Append
 * first uses the free tail, then slides the unread run to the front, and only then allocates a
 * buffer of exactly the unread plus new size. Peek and GetBlocks hand out pointers into the buffer
 * without moving anything, and Consume advances the read position. Those pointers therefore hold
 * only until the next Append or Clear. MaskedCompare is a separate byte comparison.
 */
#include "session/DataSlicer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/SecureBytes.h"

namespace QUILLMARK_TAMBLIN_INTERNAL {

DataSlicer::~DataSlicer() { Clear(); }

void DataSlicer::Clear() {
    if (m_buffer != nullptr) {
        SecureWipe(m_buffer, m_capacity);
        delete[] m_buffer;
    }
    m_buffer = nullptr;
    m_read = m_write = m_capacity = 0;
}

void DataSlicer::Swap(DataSlicer& other) {
    std::swap(m_buffer, other.m_buffer);
    std::swap(m_read, other.m_read);
    std::swap(m_write, other.m_write);
    std::swap(m_capacity, other.m_capacity);
}

CK_RV DataSlicer::Append(const CK_BYTE* bytes, CK_ULONG count) {
    if (count == 0) return CKR_OK;
    if (bytes == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG unread = GetAvailable();
    if (count > m_capacity - m_write) {
        // Guards the size sum against wrapping; on this and on a failed allocation the slicer is
        // left untouched.
        if (unread + count < unread) return CKR_HOST_MEMORY;
        // Example: capacity 16, read 10, write 14, adding 6 bytes. The 4 unread plus 6 fit in 16,
        // so the 4 bytes move to the front and the new 6 follow at offset 4.
        if (unread + count <= m_capacity) {
            std::memmove(m_buffer, m_buffer + m_read, unread);
            // The bytes left behind the moved run are plaintext too.
            SecureWipe(m_buffer + unread, m_capacity - unread);
        } else {
            CK_BYTE* grown = new (std::nothrow) CK_BYTE[unread + count];
            if (grown == nullptr) return CKR_HOST_MEMORY;
            if (unread != 0) std::memcpy(grown, m_buffer + m_read, unread);
            const CK_ULONG newCapacity = unread + count;
            Clear();
            m_buffer = grown;
            m_capacity = newCapacity;
        }
        m_read = 0;
        m_write = unread;
    }
    std::memcpy(m_buffer + m_write, bytes, count);
    m_write += count;
    return CKR_OK;
}

const CK_BYTE* DataSlicer::Peek(CK_ULONG count) const {
    if (GetAvailable() < count || m_buffer == nullptr) return nullptr;
    return m_buffer + m_read;
}

const CK_BYTE* DataSlicer::GetBlocks(CK_ULONG blockSize, CK_ULONG* outLength,
                                     CK_ULONG reserve) const {
    const CK_ULONG unread = GetAvailable();
    if (blockSize == 0 || unread < reserve || unread - reserve < blockSize) {
        *outLength = 0;
        return nullptr;
    }
    *outLength = (unread - reserve) / blockSize * blockSize;
    return m_buffer + m_read;
}

CK_RV DataSlicer::Consume(CK_ULONG count) {
    m_read += std::min(count, GetAvailable());
    return CKR_OK;
}

}  // namespace QUILLMARK_TAMBLIN_INTERNAL

// The first differing masked byte decides. For example, a[0]=0x3C and b[0]=0x35 under mask 0xF0
// both give 0x30, so byte 1 is compared next.
int MaskedCompare(const CK_BYTE* a, const CK_BYTE* b, size_t n, const CK_BYTE* mask) {
    n = std::min<size_t>(n, 32);
    for (size_t i = 0; i < n; ++i) {
        const int x = a[i] & mask[i], y = b[i] & mask[i];
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}
