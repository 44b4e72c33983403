// SM2 on the card (GB/T 32918 over the recommended curve) and SM3.
// Private key d: 32 bytes; public point: 04 || X || Y (65 bytes).
#pragma once

#include "vtoken/card/CardBytes.h"

namespace vtoken {

class CardSm2 {
public:
    static bool Generate(Bytes& d, Bytes& point);
    static bool PublicFromPrivate(const Bytes& d, Bytes& point);
    // Signature r || s (64 bytes) over the 32-byte digest e.
    static bool Sign(const Bytes& d, const Bytes& e, Bytes& sig);
    static bool Verify(const Bytes& point, const Bytes& e, const Bytes& sig);
    // Ciphertext C1 || C3 || C2, C1 = 04 || X || Y.
    static bool Encrypt(const Bytes& point, const Bytes& msg, Bytes& cipher);
    // False when C1 is not on the curve or the C3 check fails.
    static bool Decrypt(const Bytes& d, const Bytes& cipher, Bytes& msg);
    static Bytes Sm3(const Bytes& data);
};

}  // namespace vtoken
