// An owned copy of a CK_MECHANISM: type and parameter bytes (a CBC chaining value lives in
// them). The layout equals CK_MECHANISM's.
#pragma once

#include "runtime/pkcs11.h"

struct ByteBlob {
    CK_ULONG tag = 0;
    CK_BYTE* data = nullptr;
    CK_ULONG length = 0;

    ByteBlob() = default;
    ~ByteBlob();
    ByteBlob(const ByteBlob&) = delete;
    ByteBlob& operator=(const ByteBlob&) = delete;

    // Deep copy of the source (null: empty blob); *rv gets CKR_HOST_MEMORY on failure.
    void Copy(const ByteBlob* source, CK_RV* rv);
    void Copy(const CK_MECHANISM* source, CK_RV* rv);
    // Copy and swap; null empties the blob.
    CK_RV Assign(const CK_MECHANISM* source);
    CK_RV Assign(const ByteBlob* source);
    void Swap(ByteBlob& other);

    bool IsEmpty() const { return tag == 0 && data == nullptr; }
    // The blob as a mechanism record that points at its own bytes.
    CK_MECHANISM AsMechanism() const { return CK_MECHANISM{tag, data, length}; }
};
static_assert(sizeof(ByteBlob) == sizeof(CK_MECHANISM), "ByteBlob mirrors CK_MECHANISM");
