// The display token's PIN encryption: the token's own RSA public key (the auth key, read once
// per token object and kept here) and the 128-byte PIN block enciphered under it with a fresh
// challenge. It stands alone because it is the only holder of the auth key and the driver's
// only RSA user; its two commands go out through the token's Transmit like every other.
#pragma once

#include <vector>

#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"

class CTokenBase;

class PinBlockCipher {
public:
    // The PIN block is one RSA-1024 block; the data in it is at most this long.
    static constexpr CK_ULONG kBlockSize = 128;
    static constexpr CK_ULONG kMaxBlockData = 125;

    explicit PinBlockCipher(CTokenBase& token) : m_token(token) {}
    PinBlockCipher(const PinBlockCipher&) = delete;
    PinBlockCipher& operator=(const PinBlockCipher&) = delete;

    bool HasKey() const { return !m_authKey.empty(); }
    // Formatting the token gives it a new auth key: the next PIN command reads it again.
    void Forget() { m_authKey.clear(); }
    // Reads the auth key from the token and keeps it.
    CK_RV ReadKey();
    // Decodes the kept auth key into modulus and exponent (most significant byte first).
    bool PublicKey(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent) const;
    // Masks data with a fresh challenge and enciphers the PIN block under the auth key.
    CK_RV Encipher(const SecureBytes& data, std::vector<unsigned char>& cipher,
                   CK_ULONG* cipherLength);

private:
    CTokenBase& m_token;
    // Authentication key read for the PIN encryption; empty until read.
    std::vector<unsigned char> m_authKey;
};
