/*
 * Encode checks the caller's CK_ATTRIBUTE records and deep-copies them into the stored byte form.
 * Decode checks stored bytes and gives entries that point into them. CopyOut uses Decode to answer
 * C_GetAttributeValue. Words go through memcpy in host byte order, so no alignment is assumed of
 * either buffer. Both directions keep the limits kMaxEntries and kMaxEncoded, so bytes that pass
 * Encode also pass Decode.
 */
#include "object/AttrArray.h"

#include <cstdint>
#include <cstring>

namespace attrarray {

namespace {

// Each count, type and length is stored as 8 bytes whatever the width of CK_ULONG, so a record
// header is 16 bytes.
constexpr CK_ULONG kWord = sizeof(uint64_t);
constexpr CK_ULONG kRecord = 2 * kWord;

void PutWord(std::vector<CK_BYTE>* out, uint64_t v) {
    CK_BYTE b[kWord];
    std::memcpy(b, &v, kWord);
    out->insert(out->end(), b, b + kWord);
}

uint64_t Word(const CK_BYTE* p) {
    uint64_t v;
    std::memcpy(&v, p, kWord);
    return v;
}

}  // namespace

CK_RV Encode(const void* records, CK_ULONG byteLength, std::vector<CK_BYTE>* out) {
    out->clear();
    // An empty value encodes to no bytes at all, not to a zero count; Decode maps a zero length
    // back to no entries.
    if (byteLength == 0) return CKR_OK;
    if (records == nullptr || byteLength % sizeof(CK_ATTRIBUTE) != 0) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const CK_ULONG count = byteLength / sizeof(CK_ATTRIBUTE);
    if (count > kMaxEntries) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* in = static_cast<const CK_ATTRIBUTE*>(records);
    // The size of the headers before any value: 3 records give 8 + 3 * 16 = 56 bytes. Each value
    // length below is compared with kMaxEncoded - size, so the sum is never formed past the limit.
    CK_ULONG size = kWord + count * kRecord;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (IsArrayType(in[i].type)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (in[i].ulValueLen != 0 && in[i].pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (in[i].ulValueLen > kMaxEncoded - size) return CKR_ATTRIBUTE_VALUE_INVALID;
        size += in[i].ulValueLen;
    }
    out->reserve(size);
    PutWord(out, count);
    for (CK_ULONG i = 0; i < count; ++i) {
        PutWord(out, in[i].type);
        PutWord(out, in[i].ulValueLen);
    }
    // Values follow all headers in record order, so Decode finds each value by adding up the
    // earlier lengths.
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* value = static_cast<const CK_BYTE*>(in[i].pValue);
        if (in[i].ulValueLen != 0) out->insert(out->end(), value, value + in[i].ulValueLen);
    }
    return CKR_OK;
}

bool Decode(const CK_BYTE* bytes, CK_ULONG length, std::vector<Entry>* out) {
    out->clear();
    if (length == 0) return true;
    if (bytes == nullptr || length < kWord || length > kMaxEncoded) return false;
    const uint64_t count = Word(bytes);
    // count is at most 256 once the first test passes, so the header size cannot overflow before
    // it is compared with length.
    if (count > kMaxEntries || kWord + count * kRecord > length) return false;
    CK_ULONG pos = kWord + CK_ULONG(count) * kRecord;
    for (uint64_t i = 0; i < count; ++i) {
        const CK_BYTE* record = bytes + kWord + i * kRecord;
        const uint64_t type = Word(record);
        const uint64_t size = Word(record + kWord);
        if (IsArrayType(type) || size > length - pos) return false;
        out->push_back({CK_ATTRIBUTE_TYPE(type), bytes + pos, CK_ULONG(size)});
        pos += CK_ULONG(size);
    }
    // Bytes left over after the last value make the whole array invalid, and no partial entries
    // are handed back.
    if (pos != length) {
        out->clear();
        return false;
    }
    return true;
}

CK_RV CopyOut(const CK_BYTE* bytes, CK_ULONG length, CK_ATTRIBUTE* out) {
    std::vector<Entry> entries;
    if (!Decode(bytes, length, &entries)) return CKR_GENERAL_ERROR;
    const CK_ULONG needed = entries.size() * sizeof(CK_ATTRIBUTE);
    // With no buffer only the size the caller must supply is reported: 2 entries give 2 *
    // sizeof(CK_ATTRIBUTE).
    if (out->pValue == nullptr) {
        out->ulValueLen = needed;
        return CKR_OK;
    }
    if (out->ulValueLen < needed) {
        out->ulValueLen = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    auto* records = static_cast<CK_ATTRIBUTE*>(out->pValue);
    CK_RV rv = CKR_OK;
    for (size_t i = 0; i < entries.size(); ++i) {
        CK_ATTRIBUTE& record = records[i];
        record.type = entries[i].type;
        // A record too small for its value marks the result CKR_BUFFER_TOO_SMALL, but the loop
        // goes on, so every record still gets its type and the length its value needs.
        if (record.pValue != nullptr) {
            if (record.ulValueLen < entries[i].length) {
                rv = CKR_BUFFER_TOO_SMALL;
            } else if (entries[i].length != 0) {
                std::memcpy(record.pValue, entries[i].value, entries[i].length);
            }
        }
        record.ulValueLen = entries[i].length;
    }
    out->ulValueLen = needed;
    return rv;
}

}  // namespace attrarray
