// A byte queue for multi-part cipher operations: collects input and hands it out in whole
// blocks. It holds plaintext, so its storage is wiped whenever it is released or moved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pkcs11.h"

namespace QUILLMARK_TAMBLIN_INTERNAL {

class DataSlicer {
public:
    DataSlicer() = default;
    virtual ~DataSlicer();
    DataSlicer(const DataSlicer&) = delete;
    DataSlicer& operator=(const DataSlicer&) = delete;

    // Wipes and releases the buffer; every member back to 0.
    void Clear();
    void Swap(DataSlicer& other);
    // CKR_HOST_MEMORY (slicer unchanged) when the buffer cannot grow.
    CK_RV Append(const CK_BYTE* bytes, CK_ULONG count);
    CK_ULONG GetAvailable() const { return m_write - m_read; }
    // The first unread byte when at least `count` bytes are unread, else null.
    const CK_BYTE* Peek(CK_ULONG count) const;
    // The unread whole blocks that leave at least `reserve` bytes behind; blockSize must not be 0.
    const CK_BYTE* GetBlocks(CK_ULONG blockSize, CK_ULONG* outLength, CK_ULONG reserve) const;
    CK_RV Consume(CK_ULONG count);

    CK_ULONG GetCapacity() const { return m_capacity; }
    CK_ULONG GetReadPos() const { return m_read; }
    CK_ULONG GetWritePos() const { return m_write; }

private:
    CK_BYTE* m_buffer = nullptr;
    CK_ULONG m_read = 0;
    CK_ULONG m_write = 0;
    CK_ULONG m_capacity = 0;
};

}  // namespace QUILLMARK_TAMBLIN_INTERNAL

using QUILLMARK_TAMBLIN_INTERNAL::DataSlicer;

// Compares (a AND mask) with (b AND mask) over n bytes; n above 32 compares the first 32.
int MaskedCompare(const CK_BYTE* a, const CK_BYTE* b, size_t n, const CK_BYTE* mask);
