/*
 * Encrypts or decrypts whole 16-byte blocks with OpenSSL AES, picking AES-128 or AES-256 from the
 * key length and ECB or CBC from the flag.
 */
#include "vtoken/card/StandInBlockCipher.h"

#include <openssl/evp.h>

#include <memory>

namespace vtoken {

bool StandInBlockCipher::Crypt(const Bytes& key, bool cbc, bool encrypt, const Bytes& in,
                               Bytes& out) {
    if (in.size() % 16 != 0) return false;
    const EVP_CIPHER* cipher = nullptr;
    if (key.size() == 16) cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (key.size() == 32) cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    if (!cipher) return false;
    // The unique_ptr frees the context on every return path, including the early failures.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const uint8_t iv[16] = {};
    out.assign(in.size(), 0);
    int len = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        return false;
    // With padding off, the output is exactly as long as the input, e.g. 32 bytes in gives 32
    // bytes out.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // Empty input skips the update and returns true with an empty output.
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    return true;
}

}  // namespace vtoken
