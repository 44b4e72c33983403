// Independent checks of what the token produces, with OpenSSL: public keys built from their
// parts, RSA and SM2 signature verification, and the SM2 Z value of the default identity; and
// the SM2 envelope in which a client hands the module a key pair to import.
#pragma once

#include <openssl/evp.h>

#include "tests/common/TestBytes.h"

namespace hmtest {

// The caller frees the keys with EVP_PKEY_free; null when OpenSSL refuses the parts.
EVP_PKEY* RsaPublic(const Bytes& n, const Bytes& e);
// point: the uncompressed point 04 || x || y.
EVP_PKEY* Sm2Public(const Bytes& point);

// A big-number parameter of a key (OSSL_PKEY_PARAM_...), big-endian, padded to width bytes.
Bytes KeyParam(EVP_PKEY* key, const char* name, size_t width);

bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig);
// The DER DigestInfo OpenSSL writes for a hash of the algorithm `nid` (NID_sha256 ...): the
// algorithm's object identifier with NULL parameters, then the hash as an OCTET STRING.
Bytes DigestInfoDer(int nid, const Bytes& hash);
// Verifies r || s over the message with the default identity, Z computed by OpenSSL.
bool Sm2VerifyMessage(EVP_PKEY* key, const Bytes& msg, const Bytes& rs);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default identity
// "1234567812345678", computed here by hand.
Bytes Sm2Z(const Bytes& point);
// The plain bytes encrypted to the SM2 key as the module's C_UnwrapKey takes them: the envelope
// 04 81 C0 || C1 || C2 || C3 (195 bytes for the 96 bytes x || y || d of a key pair); empty when
// OpenSSL refuses.
Bytes Sm2Envelope(EVP_PKEY* to, const Bytes& plain);

}  // namespace hmtest
