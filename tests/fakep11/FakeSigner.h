// Software signing for the fake PKCS#11 library: RSA PKCS#1 v1.5 (raw, MD5, SHA-1, SHA-256)
// and SM2 with SM3 (r || s, 64 bytes, default user id) with OpenSSL, on the keys and
// certificates that the tests hand to the fake.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/pkcs11.h"

namespace fakesign {

using Bytes = std::vector<unsigned char>;

// What a public key object shows as CKA_MODULUS for the certificate's key: the RSA modulus,
// or the 65-byte point 04 || X || Y of an EC/SM2 key; empty when the key cannot be read.
Bytes ModulusOf(const Bytes& certDer);

// Signature length that `mechanism` gives with the certificate's key (0: not usable).
size_t SignatureLength(const Bytes& certDer, CK_MECHANISM_TYPE mechanism);

// CKR_OK with the signature, CKR_MECHANISM_INVALID, CKR_KEY_TYPE_INCONSISTENT or
// CKR_FUNCTION_FAILED.
CK_RV Sign(const Bytes& privateKeyDer, CK_MECHANISM_TYPE mechanism, const unsigned char* data,
           size_t length, Bytes* signature);

// CKR_OK, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE or a mechanism/key error as Sign.
CK_RV Verify(const Bytes& certDer, CK_MECHANISM_TYPE mechanism, const unsigned char* data,
             size_t length, const unsigned char* signature, size_t signatureLength);

}  // namespace fakesign
