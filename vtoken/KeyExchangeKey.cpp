/*
 * Holds the RSA-1024 private key parsed from PEM and produces the 128-byte key-exchange answer by
 * a raw private operation on a block that starts with the 8-byte session key and is filled up with
 * random bytes. BuiltIn gives one shared instance built from the embedded PEM.
 */
#include "vtoken/KeyExchangeKey.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "vtoken/KexKeyPem.h"

namespace vtoken {

KeyExchangeKey& KeyExchangeKey::BuiltIn() {
    // A function-local static is built once, on the first call, and the language makes that first
    // construction thread-safe.
    static KeyExchangeKey key(kKexKeyPem);
    return key;
}

KeyExchangeKey::KeyExchangeKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A key that does not parse, is not RSA or is not exactly 1024 bits leaves m_key null, and
    // then IsValid is false and Answer always fails.
    if (key && (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 1024)) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    m_key = key;
}

KeyExchangeKey::~KeyExchangeKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key)); }

bool KeyExchangeKey::Answer(const uint8_t sessionKey[8], std::vector<uint8_t>* answer) const {
    // A leading 01 keeps the 128-byte block numerically below a 1024-bit modulus, whose top bit is
    // set, so the raw operation can take it.
    if (!m_key || sessionKey[0] != 0x01) return false;
    uint8_t block[128];
    for (int i = 0; i < 8; ++i) block[i] = sessionKey[i];
    if (RAND_bytes(block + 8, 120) != 1) return false;
    // The raw private operation: with no padding, "decrypt" is block^d mod N.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(m_key), nullptr);
    if (!ctx) return false;
    bool ok = false;
    // On the way in outLength is the buffer size, and on the way out it is the number of bytes
    // written. A shorter result fails the check below.
    size_t outLength = 128;
    answer->assign(128, 0);
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, answer->data(), &outLength, block, sizeof(block)) == 1 &&
        outLength == 128) {
        ok = true;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace vtoken
