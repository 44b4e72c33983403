// The public halves of the token's keys as the token reported them within one claim of its
// interface. While this process holds the claim no other process, of any shared state, can
// talk to the token, so a half read under it holds for the rest of it; a new claim (a new hold,
// or the interface let go after a failed exchange) reads again.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/pkcs11.h"

enum class KeyHalfKind : uint8_t { Rsa, Sm2 };

class HeldKeyHalves {
public:
    // The half read for the index under that claim, or null.
    const std::vector<CK_BYTE>* Find(KeyHalfKind kind, CK_BYTE keyIndex, uint64_t claim) const;
    // Keeps a half read under the claim; those of earlier claims go.
    void Keep(KeyHalfKind kind, CK_BYTE keyIndex, uint64_t claim, std::vector<CK_BYTE> half);

    // Whether a reported half is the key's own: an RSA modulus without its leading zeros, an
    // SM2 point with or without its 04.
    static bool Same(KeyHalfKind kind, const CK_BYTE* expected, CK_ULONG expectedLength,
                     const std::vector<CK_BYTE>& reported);

private:
    struct Entry {
        KeyHalfKind kind;
        CK_BYTE keyIndex;
        std::vector<CK_BYTE> half;
    };
    uint64_t m_claim = 0;
    std::vector<Entry> m_entries;
};
