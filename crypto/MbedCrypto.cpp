#include "crypto/MbedCrypto.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/RandomBytes.h"

namespace {

mbedtls_md_type_t MdType(MbedHashKind kind) {
    switch (kind) {
        case MbedHashKind::MD2:
            return MBEDTLS_MD_MD2;
        case MbedHashKind::MD5:
            return MBEDTLS_MD_MD5;
        case MbedHashKind::SHA1:
            return MBEDTLS_MD_SHA1;
        case MbedHashKind::SHA224:
            return MBEDTLS_MD_SHA224;
        case MbedHashKind::SHA256:
            return MBEDTLS_MD_SHA256;
        case MbedHashKind::SHA384:
            return MBEDTLS_MD_SHA384;
        case MbedHashKind::SHA512:
            return MBEDTLS_MD_SHA512;
    }
    return MBEDTLS_MD_NONE;
}

// Random source for RSA blinding and key generation.
int SystemRandom(void*, unsigned char* out, size_t length) {
    while (length > 0) {
        const uint32_t chunk = length > 0x10000 ? 0x10000 : uint32_t(length);
        if (GenRandomBytes(out, chunk) != int(chunk)) return MBEDTLS_ERR_RSA_RNG_FAILED;
        out += chunk;
        length -= chunk;
    }
    return 0;
}

}  // namespace

// ---- digests ----------------------------------------------------------------------------

namespace {

// The EVP implementation of a hash, fetched once per process; null for MD2.
const EVP_MD* EvpMd(MbedHashKind kind) {
    static const EVP_MD* const table[] = {
        nullptr,
        EVP_MD_fetch(nullptr, "MD5", nullptr),
        EVP_MD_fetch(nullptr, "SHA1", nullptr),
        EVP_MD_fetch(nullptr, "SHA224", nullptr),
        EVP_MD_fetch(nullptr, "SHA256", nullptr),
        EVP_MD_fetch(nullptr, "SHA384", nullptr),
        EVP_MD_fetch(nullptr, "SHA512", nullptr),
    };
    return table[static_cast<int>(kind)];
}

}  // namespace

MbedDigest::MbedDigest(MbedHashKind kind) : m_md(EvpMd(kind)) {
    mbedtls_md_init(&m_ctx);
    if (m_md != nullptr) {
        m_evp = EVP_MD_CTX_new();
        if (m_evp == nullptr) throw std::bad_alloc();
        return;
    }
    if (mbedtls_md_setup(&m_ctx, mbedtls_md_info_from_type(MdType(kind)), 0) != 0) {
        mbedtls_md_free(&m_ctx);
        throw std::bad_alloc();
    }
}
MbedDigest::~MbedDigest() {
    EVP_MD_CTX_free(m_evp);
    mbedtls_md_free(&m_ctx);
}
void MbedDigest::Start() {
    if (m_evp != nullptr) {
        EVP_DigestInit_ex(m_evp, m_md, nullptr);
    } else {
        mbedtls_md_starts(&m_ctx);
    }
}
void MbedDigest::Update(const uint8_t* data, size_t length) {
    if (length == 0) return;
    if (m_evp != nullptr) {
        EVP_DigestUpdate(m_evp, data, length);
    } else {
        mbedtls_md_update(&m_ctx, data, length);
    }
}
void MbedDigest::Finish(uint8_t* out) {
    if (m_evp != nullptr) {
        EVP_DigestFinal_ex(m_evp, out, nullptr);
    } else {
        mbedtls_md_finish(&m_ctx, out);
    }
}
size_t MbedDigest::Size() const {
    return m_md != nullptr ? size_t(EVP_MD_get_size(m_md)) : mbedtls_md_get_size(m_ctx.md_info);
}
void MbedDigest::Hash(MbedHashKind kind, const uint8_t* data, size_t length, uint8_t* out) {
    const EVP_MD* md = EvpMd(kind);
    static const uint8_t kEmpty = 0;
    if (md == nullptr) {
        mbedtls_md(mbedtls_md_info_from_type(MdType(kind)), data, length, out);
    } else if (EVP_Digest(length != 0 ? data : &kEmpty, length, out, nullptr, md, nullptr) != 1) {
        throw std::bad_alloc();
    }
}

void MbedDigest::Sha256WithoutOpenSsl(const uint8_t* data, size_t length, uint8_t* out) {
    static const uint8_t kEmpty = 0;
    mbedtls_sha256_ret(length != 0 ? data : &kEmpty, length, out, 0);
}

// ---- DES ----------------------------------------------------------------------------------

MbedDes::MbedDes() {
    mbedtls_des_init(&m_enc);
    mbedtls_des_init(&m_dec);
}
MbedDes::~MbedDes() {
    mbedtls_des_free(&m_enc);
    mbedtls_des_free(&m_dec);
}
void MbedDes::SetKey(const uint8_t key[8]) {
    mbedtls_des_setkey_enc(&m_enc, key);
    mbedtls_des_setkey_dec(&m_dec, key);
}
void MbedDes::EcbBlock(bool encrypt, const uint8_t in[8], uint8_t out[8]) {
    mbedtls_des_crypt_ecb(encrypt ? &m_enc : &m_dec, in, out);
}
int MbedDes::Cbc(bool encrypt, size_t length, uint8_t iv[8], const uint8_t* in, uint8_t* out) {
    return mbedtls_des_crypt_cbc(encrypt ? &m_enc : &m_dec,
                                 encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, length, iv,
                                 in, out);
}

MbedDes3::MbedDes3() {
    mbedtls_des3_init(&m_enc);
    mbedtls_des3_init(&m_dec);
}
MbedDes3::~MbedDes3() {
    mbedtls_des3_free(&m_enc);
    mbedtls_des3_free(&m_dec);
}
void MbedDes3::SetKey(const uint8_t key[24]) {
    mbedtls_des3_set3key_enc(&m_enc, key);
    mbedtls_des3_set3key_dec(&m_dec, key);
}
void MbedDes3::EcbBlock(bool encrypt, const uint8_t in[8], uint8_t out[8]) {
    mbedtls_des3_crypt_ecb(encrypt ? &m_enc : &m_dec, in, out);
}
int MbedDes3::Cbc(bool encrypt, size_t length, uint8_t iv[8], const uint8_t* in, uint8_t* out) {
    return mbedtls_des3_crypt_cbc(encrypt ? &m_enc : &m_dec,
                                  encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, length, iv,
                                  in, out);
}

// ---- AES ----------------------------------------------------------------------------------

MbedAes::MbedAes() = default;
MbedAes::~MbedAes() {
    for (EVP_CIPHER_CTX* ctx : m_ctx) EVP_CIPHER_CTX_free(ctx);  // wipes the key schedules
    OPENSSL_cleanse(m_key, sizeof(m_key));
}
namespace {

// The AES implementations of every mode and key size, fetched once per process: a fetch
// costs more than setting a key.
EVP_CIPHER* EvpAes(bool cbc, size_t keyLength) {
    static EVP_CIPHER* const table[2][3] = {
        {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)},
        {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)},
    };
    return table[cbc ? 1 : 0][(keyLength - 16) / 8];
}

}  // namespace

int MbedAes::SetKey(const uint8_t* key, size_t length) {
    // The same key again (every start of an operation sets it): the schedules stand, and each
    // CBC context still holds the chaining value it says it holds.
    if (m_ready && key != nullptr && length == m_keyLength &&
        CRYPTO_memcmp(m_key, key, length) == 0) {
        return 0;
    }
    m_ready = false;
    m_chainHeld[0] = m_chainHeld[1] = false;
    OPENSSL_cleanse(m_key, sizeof(m_key));
    m_keyLength = 0;
    if (length != 16 && length != 24 && length != 32) return MBEDTLS_ERR_AES_INVALID_KEY_LENGTH;
    static const uint8_t kZeroIv[16] = {};
    for (int mode = 0; mode < kModes; ++mode) {
        if (m_ctx[mode] == nullptr && (m_ctx[mode] = EVP_CIPHER_CTX_new()) == nullptr) {
            return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
        }
        const EVP_CIPHER* cipher = EvpAes(mode >= kCbcEnc, length);
        const int enc = mode == kEcbEnc || mode == kCbcEnc ? 1 : 0;
        const bool ok = cipher != nullptr &&
                        EVP_CipherInit_ex(m_ctx[mode], cipher, nullptr, key, kZeroIv, enc) == 1 &&
                        EVP_CIPHER_CTX_set_padding(m_ctx[mode], 0) == 1;
        if (!ok) return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
    }
    if (key != nullptr) {
        std::memcpy(m_key, key, length);
        m_keyLength = length;
    }
    m_ready = true;
    return 0;
}
void MbedAes::EcbBlock(bool encrypt, const uint8_t in[16], uint8_t out[16]) {
    int outLen = 0;
    if (m_ready) EVP_CipherUpdate(m_ctx[encrypt ? kEcbEnc : kEcbDec], out, &outLen, in, 16);
}
int MbedAes::Cbc(bool encrypt, size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
    if (length % 16 != 0) return MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH;
    if (!m_ready) return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
    if (length == 0) return 0;
    EVP_CIPHER_CTX* ctx = m_ctx[encrypt ? kCbcEnc : kCbcDec];
    uint8_t* const held = m_chain[encrypt ? 1 : 0];
    bool& isHeld = m_chainHeld[encrypt ? 1 : 0];
    // The chaining value for the next call: the last ciphertext block (read before an
    // in-place decryption overwrites it).
    uint8_t next[16];
    if (!encrypt) std::memcpy(next, in + length - 16, 16);
    // The next step of a stream brings the IV the context already holds: setting it again
    // would cost more than a 1 KiB step itself. Any other IV starts the context anew.
    if (!isHeld || std::memcmp(held, iv, 16) != 0) {
        isHeld = false;
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) {
            return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
        }
    }
    isHeld = false;  // until the whole run below has gone through
    // EVP counts in int: run at most 1 GiB per call.
    for (size_t off = 0; off < length;) {
        const size_t step = std::min<size_t>(length - off, size_t(1) << 30);
        int outLen = 0;
        if (EVP_CipherUpdate(ctx, out + off, &outLen, in + off, int(step)) != 1) {
            return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
        }
        off += step;
    }
    std::memcpy(iv, encrypt ? out + length - 16 : next, 16);
    std::memcpy(held, iv, 16);
    isHeld = true;
    return 0;
}

// ---- RC4 ----------------------------------------------------------------------------------

MbedArc4::MbedArc4() { mbedtls_arc4_init(&m_ctx); }
MbedArc4::~MbedArc4() { mbedtls_arc4_free(&m_ctx); }
MbedArc4::MbedArc4(const MbedArc4& other) : m_ctx(other.m_ctx) {}
MbedArc4& MbedArc4::operator=(const MbedArc4& other) {
    m_ctx = other.m_ctx;
    return *this;
}
void MbedArc4::SetKey(const uint8_t* key, size_t length) {
    mbedtls_arc4_setup(&m_ctx, key, unsigned(length));
}
void MbedArc4::Crypt(const uint8_t* in, uint8_t* out, size_t length) {
    if (length) mbedtls_arc4_crypt(&m_ctx, length, in, out);
}

// ---- RSA ----------------------------------------------------------------------------------

MbedRsa::MbedRsa() { mbedtls_rsa_init(&m_ctx, MBEDTLS_RSA_PKCS_V15, 0); }
MbedRsa::~MbedRsa() {
    EVP_PKEY_CTX_free(m_evpPublic);
    mbedtls_rsa_free(&m_ctx);
}

void MbedRsa::DropOpenSslKey() {
    std::lock_guard<std::mutex> lock(m_evpLock);
    EVP_PKEY_CTX_free(m_evpPublic);
    m_evpPublic = nullptr;
    m_evpRefused = false;
}

void MbedRsa::Reset() {
    DropOpenSslKey();
    mbedtls_rsa_free(&m_ctx);
    mbedtls_rsa_init(&m_ctx, MBEDTLS_RSA_PKCS_V15, 0);
    m_privateReady = false;
}

mbedtls_mpi* MbedRsa::Part(RsaPart part) {
    return const_cast<mbedtls_mpi*>(static_cast<const MbedRsa*>(this)->Part(part));
}
const mbedtls_mpi* MbedRsa::Part(RsaPart part) const {
    switch (part) {
        case RsaPart::N:
            return &m_ctx.N;
        case RsaPart::E:
            return &m_ctx.E;
        case RsaPart::D:
            return &m_ctx.D;
        case RsaPart::P:
            return &m_ctx.P;
        case RsaPart::Q:
            return &m_ctx.Q;
        case RsaPart::DP:
            return &m_ctx.DP;
        case RsaPart::DQ:
            return &m_ctx.DQ;
        case RsaPart::QP:
            return &m_ctx.QP;
    }
    return &m_ctx.N;
}

bool MbedRsa::SetPart(RsaPart part, const uint8_t* data, size_t length) {
    if (part == RsaPart::N || part == RsaPart::E) {
        // Starting an operation loads N and E again: the same values keep the OpenSSL key
        // made from them, so that it is converted once per key, not once per operation.
        mbedtls_mpi value;
        mbedtls_mpi_init(&value);
        const bool read = mbedtls_mpi_read_binary(&value, data, length) == 0;
        const bool same = read && mbedtls_mpi_cmp_mpi(&value, Part(part)) == 0;
        mbedtls_mpi_free(&value);
        if (!read) return false;
        if (same) return true;
    }
    if (mbedtls_mpi_read_binary(Part(part), data, length) != 0) return false;
    if (part == RsaPart::N) m_ctx.len = mbedtls_mpi_size(&m_ctx.N);
    if (part == RsaPart::N || part == RsaPart::E) DropOpenSslKey();
    m_privateReady = false;
    return true;
}

std::vector<uint8_t> MbedRsa::GetPart(RsaPart part) const {
    std::vector<uint8_t> out(mbedtls_mpi_size(Part(part)));
    if (!out.empty()) mbedtls_mpi_write_binary(Part(part), out.data(), out.size());
    return out;
}
size_t MbedRsa::PartSize(RsaPart part) const { return mbedtls_mpi_size(Part(part)); }
size_t MbedRsa::Length() const { return mbedtls_mpi_size(&m_ctx.N); }

namespace {

// An OpenSSL public key of modulus n and exponent e (big-endian) set up for raw operations;
// null when OpenSSL does not take it.
EVP_PKEY_CTX* NewRawPublicContext(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
    BIGNUM* bnN = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* bnE = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (bnN != nullptr && bnE != nullptr && bld != nullptr && fromData != nullptr &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bnN) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bnE) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        EVP_PKEY_fromdata_init(fromData) == 1 &&
        EVP_PKEY_fromdata(fromData, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        if (ctx != nullptr && (EVP_PKEY_encrypt_init(ctx) != 1 ||
                               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1)) {
            EVP_PKEY_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    EVP_PKEY_free(pkey);  // the context holds its own reference
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bnE);
    BN_free(bnN);
    return ctx;
}

}  // namespace

// The raw public operation on OpenSSL; false when OpenSSL does not do it, and mbed TLS decides.
bool MbedRsa::OpenSslPublic(const uint8_t* in, uint8_t* out) {
    // Keys mbed TLS refuses stay with it, so that both give the same answer: an even or
    // oversized modulus, a zero exponent.
    if (mbedtls_mpi_get_bit(&m_ctx.N, 0) == 0 || mbedtls_mpi_cmp_int(&m_ctx.E, 0) <= 0 ||
        m_ctx.len > MBEDTLS_MPI_MAX_SIZE) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_evpLock);
    // A refused input (a bad signature) must leave nothing in the OpenSSL error queue of the
    // calling program's thread.
    ERR_set_mark();
    if (m_evpPublic == nullptr && !m_evpRefused) {
        m_evpPublic = NewRawPublicContext(GetPart(RsaPart::N), GetPart(RsaPart::E));
        m_evpRefused = m_evpPublic == nullptr;
    }
    size_t outLen = m_ctx.len;
    const bool done = m_evpPublic != nullptr &&
                      EVP_PKEY_encrypt(m_evpPublic, out, &outLen, in, m_ctx.len) == 1 &&
                      outLen == m_ctx.len;
    ERR_pop_to_mark();
    return done;
}

int MbedRsa::Public(const uint8_t* in, uint8_t* out) {
    m_ctx.len = mbedtls_mpi_size(&m_ctx.N);
    if (m_ctx.len == 0) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    if (OpenSslPublic(in, out)) return 0;
    // OpenSSL refused the key or the input (an input not below the modulus, an exponent it
    // finds too large): mbed TLS gives the result or the error it always gave.
    return mbedtls_rsa_public(&m_ctx, in, out);
}

int MbedRsa::Private(const uint8_t* in, uint8_t* out) {
    m_ctx.len = mbedtls_mpi_size(&m_ctx.N);
    if (m_ctx.len == 0) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    if (!m_privateReady) {
        // Derives whatever CRT values are missing and checks the key's consistency.
        const int rc = mbedtls_rsa_complete(&m_ctx);
        if (rc != 0) return rc;
        m_privateReady = true;
    }
    return mbedtls_rsa_private(&m_ctx, SystemRandom, nullptr, in, out);
}

bool MbedRsa::Generate(unsigned bits, int exponent) {
    Reset();
    if (mbedtls_rsa_gen_key(&m_ctx, SystemRandom, nullptr, bits, exponent) != 0) {
        Reset();
        return false;
    }
    m_privateReady = true;
    return true;
}

bool MbedRsa::VerifyPkcs1(MbedHashKind kind, const uint8_t* hash, size_t hashLen,
                          const uint8_t* sig) {
    m_ctx.len = mbedtls_mpi_size(&m_ctx.N);
    return mbedtls_rsa_pkcs1_verify(&m_ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MdType(kind),
                                    unsigned(hashLen), hash, sig) == 0;
}

// ---- X.509 --------------------------------------------------------------------------------

bool MbedCertRsaModulus(const uint8_t* der, size_t length, std::vector<uint8_t>* modulus) {
    if (der == nullptr || length == 0 || modulus == nullptr) return false;
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bool ok = false;
    if (mbedtls_x509_crt_parse_der(&crt, der, length) == 0 &&
        mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_RSA) {
        const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(crt.pk);
        modulus->assign(mbedtls_mpi_size(&rsa->N), 0);
        ok = mbedtls_mpi_write_binary(&rsa->N, modulus->data(), modulus->size()) == 0;
    }
    mbedtls_x509_crt_free(&crt);
    return ok;
}
