/*
 * Each Copy wipes and frees the old bytes before copying, so a failed allocation leaves the blob
 * empty with CKR_HOST_MEMORY. Assign instead copies into a temporary and swaps only on success, so
 * the old contents survive a failure.
 */
#include "session/ByteBlob.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/SecureBytes.h"

ByteBlob::~ByteBlob() {
    // The parameter can hold a CBC chaining value of secret data.
    SecureWipe(data, length);
    delete[] data;
}

void ByteBlob::Copy(const CK_MECHANISM* source, CK_RV* rv) {
    *rv = CKR_OK;
    SecureWipe(data, length);
    delete[] data;
    data = nullptr;
    tag = 0;
    length = 0;
    if (source == nullptr) return;
    // A zero length or null parameter pointer yields no buffer, but the mechanism type below is
    // still kept.
    if (source->ulParameterLen != 0 && source->pParameter != nullptr) {
        data = new (std::nothrow) CK_BYTE[source->ulParameterLen];
        if (data == nullptr) {
            *rv = CKR_HOST_MEMORY;
            return;
        }
        std::memcpy(data, source->pParameter, source->ulParameterLen);
        length = source->ulParameterLen;
    }
    tag = source->mechanism;
}

void ByteBlob::Copy(const ByteBlob* source, CK_RV* rv) {
    if (source == nullptr) return Copy(static_cast<const CK_MECHANISM*>(nullptr), rv);
    const CK_MECHANISM mech = source->AsMechanism();
    Copy(&mech, rv);
}

CK_RV ByteBlob::Assign(const CK_MECHANISM* source) {
    ByteBlob tmp;
    CK_RV rv = CKR_OK;
    tmp.Copy(source, &rv);
    // After the swap, tmp holds the old bytes, and its destructor wipes and frees them.
    if (rv == CKR_OK) Swap(tmp);
    return rv;
}

CK_RV ByteBlob::Assign(const ByteBlob* source) {
    ByteBlob tmp;
    CK_RV rv = CKR_OK;
    tmp.Copy(source, &rv);
    if (rv == CKR_OK) Swap(tmp);
    return rv;
}

void ByteBlob::Swap(ByteBlob& other) {
    std::swap(tag, other.tag);
    std::swap(data, other.data);
    std::swap(length, other.length);
}
