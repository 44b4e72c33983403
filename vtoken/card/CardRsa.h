// RSA on the card: key pairs in CRT form, the private operation and PKCS#1 v1.5 signing.
// Numbers are kept most significant byte first.
#pragma once

#include "vtoken/card/CardBytes.h"

namespace vtoken {

struct RsaKeyMaterial {
    Bytes n, e, p, q, dp, dq, qinv;

    bool HasPublic() const { return !n.empty() && !e.empty(); }
    bool HasPrivate() const {
        return !p.empty() && !q.empty() && !dp.empty() && !dq.empty() && !qinv.empty();
    }
};

class CardRsa {
public:
    // A new key pair with public exponent 65537; false on failure.
    static bool Generate(int bits, RsaKeyMaterial& key);
    // Completes a key from its primes and public exponent (n and the CRT values).
    static bool FromPrimes(const Bytes& p, const Bytes& q, const Bytes& e, RsaKeyMaterial& key);
    // Recomputes n = p * q after the CRT items were imported.
    static bool CompleteModulus(RsaKeyMaterial& key);
    // m^d mod n through the CRT; the input must be below n and as long as n.
    static bool PrivateOp(const RsaKeyMaterial& key, const Bytes& in, Bytes& out);
    static bool PublicOp(const RsaKeyMaterial& key, const Bytes& in, Bytes& out);
    // PKCS#1 v1.5 type 1 over the DigestInfo of the given algorithm byte (0x72: the bare
    // 36-byte MD5 and SHA-1 pair). False for an unknown algorithm or a digest of the wrong size.
    static bool SignDigest(const RsaKeyMaterial& key, uint8_t alg, const Bytes& digest, Bytes& sig);
    // Digest of data with the hash the algorithm byte names.
    static bool HashFor(uint8_t alg, const Bytes& data, Bytes& digest);
};

}  // namespace vtoken
