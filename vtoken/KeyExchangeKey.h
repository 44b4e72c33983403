// The token's half of the key exchange: the RSA-1024 private key that matches the module's
// key-exchange public key. The answer to the exchange is B^d mod N with
// B = 01 || SK[1..7] || 120 random bytes, so the module's public operation yields SK.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtoken {

class KeyExchangeKey {
public:
    // The key built into this program (the test key pair unless the build chose another).
    static KeyExchangeKey& BuiltIn();

    explicit KeyExchangeKey(const std::string& pem);
    ~KeyExchangeKey();
    KeyExchangeKey(const KeyExchangeKey&) = delete;
    KeyExchangeKey& operator=(const KeyExchangeKey&) = delete;

    bool IsValid() const { return m_key != nullptr; }
    // The 128-byte answer that hands over sessionKey (whose first byte must be 01).
    bool Answer(const uint8_t sessionKey[8], std::vector<uint8_t>* answer) const;

private:
    void* m_key = nullptr;  // EVP_PKEY
};

}  // namespace vtoken
