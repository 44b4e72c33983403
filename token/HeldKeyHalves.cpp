/*
 * Caches the public key halves read under the current claim and compares a reported half with an
 * expected one. Both are first reduced to their significant bytes.
 */
#include "token/HeldKeyHalves.h"

#include <cstring>

namespace {

struct Bytes {
    const CK_BYTE* data;
    CK_ULONG length;
};

Bytes Significant(KeyHalfKind kind, const CK_BYTE* data, CK_ULONG length) {
    if (kind == KeyHalfKind::Sm2) {
        // A 65-byte point 04 X Y becomes its 64 bytes X Y; any other SM2 length is compared whole.
        if (length == 65 && data[0] == 0x04) return {data + 1, 64};
        return {data, length};
    }
    // For RSA, leading zero bytes are dropped, so 00 C3 .. and C3 .. compare equal.
    while (length > 0 && data[0] == 0) {
        ++data;
        --length;
    }
    return {data, length};
}

}  // namespace

const std::vector<CK_BYTE>* HeldKeyHalves::Find(KeyHalfKind kind, CK_BYTE keyIndex,
                                                uint64_t claim) const {
    // Claim 0 never matches, so nothing is found until Keep has stored under a nonzero claim.
    if (claim == 0 || claim != m_claim) return nullptr;
    for (const Entry& e : m_entries)
        if (e.kind == kind && e.keyIndex == keyIndex) return &e.half;
    return nullptr;
}

void HeldKeyHalves::Keep(KeyHalfKind kind, CK_BYTE keyIndex, uint64_t claim,
                         std::vector<CK_BYTE> half) {
    if (claim == 0) return;
    if (claim != m_claim) {
        m_entries.clear();
        m_claim = claim;
    }
    // A second Keep for the same kind and index adds another entry; Find returns the earliest one.
    m_entries.push_back(Entry{kind, keyIndex, std::move(half)});
}

bool HeldKeyHalves::Same(KeyHalfKind kind, const CK_BYTE* expected, CK_ULONG expectedLength,
                         const std::vector<CK_BYTE>& reported) {
    if (expected == nullptr || reported.empty()) return false;
    const Bytes a = Significant(kind, expected, expectedLength);
    const Bytes b = Significant(kind, reported.data(), reported.size());
    return a.length != 0 && a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
}
