// The one place where the software crypto libraries are called. Every software hash, block
// cipher, stream cipher, RSA operation and the RSA modulus of an X.509 certificate goes through
// these small wrappers, so a change of library touches only MbedCrypto.cpp. Hashes (except MD2),
// AES and the RSA public-key operation run on OpenSSL's EVP, which uses the CPU's SHA and AES
// instructions and a faster modular exponentiation; the rest on mbed TLS. Both give identical
// results (the known-answer tests hold either way).
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/arc4.h>
#include <mbedtls/des.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

enum class MbedHashKind { MD2, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// A running hash. Construction never fails short of memory (std::bad_alloc).
class MbedDigest {
public:
    explicit MbedDigest(MbedHashKind kind);
    ~MbedDigest();
    MbedDigest(const MbedDigest&) = delete;
    MbedDigest& operator=(const MbedDigest&) = delete;

    void Start();
    void Update(const uint8_t* data, size_t length);
    void Finish(uint8_t* out);
    size_t Size() const;

    // One-shot hash; out receives Size() bytes of the kind.
    static void Hash(MbedHashKind kind, const uint8_t* data, size_t length, uint8_t* out);
    // SHA-256 by mbed TLS alone, into 32 bytes: for work that may run while the process ends
    // (the slots drop their objects in static destructors), after OpenSSL's own clean-up at exit,
    // where a call into OpenSSL would set it up again and leave that behind.
    static void Sha256WithoutOpenSsl(const uint8_t* data, size_t length, uint8_t* out);

private:
    mbedtls_md_context_t m_ctx;  // MD2, which OpenSSL 3 no longer offers
    EVP_MD_CTX* m_evp = nullptr;
    const EVP_MD* m_md = nullptr;
};

// Single DES with both key schedules.
class MbedDes {
public:
    MbedDes();
    ~MbedDes();
    MbedDes(const MbedDes&) = delete;
    MbedDes& operator=(const MbedDes&) = delete;
    void SetKey(const uint8_t key[8]);
    void EcbBlock(bool encrypt, const uint8_t in[8], uint8_t out[8]);
    // Length must be a multiple of 8; the IV is updated to the last ciphertext block.
    int Cbc(bool encrypt, size_t length, uint8_t iv[8], const uint8_t* in, uint8_t* out);

private:
    mbedtls_des_context m_enc;
    mbedtls_des_context m_dec;
};

// Three-key triple DES with both key schedules.
class MbedDes3 {
public:
    MbedDes3();
    ~MbedDes3();
    MbedDes3(const MbedDes3&) = delete;
    MbedDes3& operator=(const MbedDes3&) = delete;
    void SetKey(const uint8_t key[24]);
    void EcbBlock(bool encrypt, const uint8_t in[8], uint8_t out[8]);
    int Cbc(bool encrypt, size_t length, uint8_t iv[8], const uint8_t* in, uint8_t* out);

private:
    mbedtls_des3_context m_enc;
    mbedtls_des3_context m_dec;
};

// AES-128/192/256 with both key schedules.
class MbedAes {
public:
    MbedAes();
    ~MbedAes();
    MbedAes(const MbedAes&) = delete;
    MbedAes& operator=(const MbedAes&) = delete;
    // 0 on success; non-zero for a key length other than 16, 24 or 32 bytes. Setting the key
    // it already holds costs a comparison.
    int SetKey(const uint8_t* key, size_t length);
    void EcbBlock(bool encrypt, const uint8_t in[16], uint8_t out[16]);
    // Length must be a multiple of 16; the IV is updated to the last ciphertext block.
    int Cbc(bool encrypt, size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out);

private:
    enum { kEcbEnc, kEcbDec, kCbcEnc, kCbcDec, kModes };
    EVP_CIPHER_CTX* m_ctx[kModes] = {};
    bool m_ready = false;
    // The key the schedules were made from, so that setting it again is free.
    uint8_t m_key[32] = {};
    size_t m_keyLength = 0;
    // The chaining value each CBC context holds after its last call (index: encrypt), so that
    // the next step of the same stream runs on without setting its IV again.
    uint8_t m_chain[2][16] = {};
    bool m_chainHeld[2] = {false, false};
};

// RC4 key stream. Copyable, so that each operation can run its own stream from one key setup.
class MbedArc4 {
public:
    MbedArc4();
    ~MbedArc4();
    MbedArc4(const MbedArc4& other);
    MbedArc4& operator=(const MbedArc4& other);
    void SetKey(const uint8_t* key, size_t length);
    void Crypt(const uint8_t* in, uint8_t* out, size_t length);

private:
    mbedtls_arc4_context m_ctx;
};

enum class RsaPart { N, E, D, P, Q, DP, DQ, QP };

// An RSA key; the byte length is always the modulus's real byte length.
class MbedRsa {
public:
    MbedRsa();
    ~MbedRsa();
    MbedRsa(const MbedRsa&) = delete;
    MbedRsa& operator=(const MbedRsa&) = delete;

    void Reset();
    // Big-endian bytes; false on allocation failure.
    bool SetPart(RsaPart part, const uint8_t* data, size_t length);
    // Big-endian bytes of the part at its own size (empty when the part is zero).
    std::vector<uint8_t> GetPart(RsaPart part) const;
    size_t PartSize(RsaPart part) const;
    size_t Length() const;  // modulus bytes, 0 when no modulus is loaded

    // in and out are Length() bytes; in must be numerically below the modulus. 0 on success.
    int Public(const uint8_t* in, uint8_t* out);
    int Private(const uint8_t* in, uint8_t* out);
    // Fresh key with the given size and public exponent; false on failure (key reset).
    bool Generate(unsigned bits, int exponent);
    // PKCS#1 v1.5 signature check of a hash of the given kind.
    bool VerifyPkcs1(MbedHashKind kind, const uint8_t* hash, size_t hashLen, const uint8_t* sig);

private:
    mbedtls_mpi* Part(RsaPart part);
    const mbedtls_mpi* Part(RsaPart part) const;
    bool OpenSslPublic(const uint8_t* in, uint8_t* out);
    void DropOpenSslKey();
    bool m_privateReady = false;
    mbedtls_rsa_context m_ctx;
    // The public key as OpenSSL holds it, made on first use and dropped when N or E changes;
    // its context is set up once for raw (unpadded) operations.
    std::mutex m_evpLock;
    EVP_PKEY_CTX* m_evpPublic = nullptr;
    bool m_evpRefused = false;  // OpenSSL would not take the key: mbed TLS does the work
};

// RSA modulus (big-endian, own size) of a DER certificate; false when it does not parse or
// holds no RSA key.
bool MbedCertRsaModulus(const uint8_t* der, size_t length, std::vector<uint8_t>* modulus);
