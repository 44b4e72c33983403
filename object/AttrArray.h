// The stored form of an attribute whose value is an array of attributes (CKA_WRAP_TEMPLATE,
// CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE): the caller's CK_ATTRIBUTE records are deep-copied
// into one byte string
//   u64 count, then count x (u64 type, u64 length), then the values one after another,
// so that nothing stored points into the caller's memory and the same bytes can go to the token
// and come back from it. Bytes from anywhere else are checked before any record is read.
#pragma once

#include <vector>

#include "runtime/pkcs11.h"

namespace attrarray {

struct Entry {
    CK_ATTRIBUTE_TYPE type;
    const CK_BYTE* value;  // into the stored bytes; valid while they are
    CK_ULONG length;
};

// At most this many records, and this many bytes in all (a token block is shorter anyway).
constexpr CK_ULONG kMaxEntries = 256;
constexpr CK_ULONG kMaxEncoded = 0x10000;

// Only these hold CK_ATTRIBUTE records. The array bit alone says nothing of the element type:
// CKA_ALLOWED_MECHANISMS is a list of CK_MECHANISM_TYPE numbers, a plain value of its own length,
// whose elements must never be read as pointers.
inline bool IsArrayType(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
}

// The caller's value (byteLength bytes of CK_ATTRIBUTE records) into the stored form; an empty
// value stays empty. A length that is no whole number of records, a record without its value,
// a nested array or a size beyond the limits: CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV Encode(const void* records, CK_ULONG byteLength, std::vector<CK_BYTE>* out);

// The records of stored bytes; false when the bytes are not exactly one well-formed array.
bool Decode(const CK_BYTE* bytes, CK_ULONG length, std::vector<Entry>* out);

// C_GetAttributeValue for an array attribute: with a null pValue only the length of the array
// (records times sizeof(CK_ATTRIBUTE)); else the records into the caller's array, each value by
// the same rule (null pValue: its length only). CKR_BUFFER_TOO_SMALL when the array or a value
// does not fit; CKR_GENERAL_ERROR for stored bytes that are not an array.
CK_RV CopyOut(const CK_BYTE* bytes, CK_ULONG length, CK_ATTRIBUTE* out);

}  // namespace attrarray
