/*
 * Signs and verifies in software with OpenSSL, taking private keys as DER and public keys from DER
 * certificates. Each entry point parses its key afresh, and CheckKind matches the mechanism to the
 * key type. CKM_RSA_PKCS then pads and signs the data as given, while the hashing mechanisms go
 * through a digest context set up by InitDigest. SM2 signatures leave as 64 raw bytes and are
 * rebuilt as DER before OpenSSL verifies them. No state is kept between calls.
 */
#include "tests/fakep11/FakeSigner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "runtime/pkcs11_vendor.h"

namespace fakesign {

namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> frees each handle with its matching
// free function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

constexpr char kSm2Id[] = "1234567812345678";

// Null when the bytes are not a DER certificate; the returned key holds its own reference, so
// freeing the certificate here leaves it valid.
Owned<EVP_PKEY> PublicKeyOf(const Bytes& certDer) {
    const unsigned char* p = certDer.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!cert) return nullptr;
    return Owned<EVP_PKEY>(X509_get_pubkey(cert.get()));
}

Owned<EVP_PKEY> PrivateKeyOf(const Bytes& der) {
    const unsigned char* p = der.data();
    return Owned<EVP_PKEY>(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// An SM2 key may be typed SM2 or be an EC key on the SM2 group, compared without case; a group
// name too long for the buffer makes the lookup fail and gives false.
bool IsSm2(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    char group[32] = {0};
    size_t len = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
           OPENSSL_strcasecmp(group, "SM2") == 0;
}

// The digest of an RSA mechanism; `known` false for a mechanism the fake does not sign with.
const EVP_MD* RsaDigest(CK_MECHANISM_TYPE mechanism, bool* known) {
    *known = true;
    // `known` stays true for CKM_RSA_PKCS although it has no digest, which is how callers tell it
    // from an unknown mechanism.
    switch (mechanism) {
        case CKM_RSA_PKCS: return nullptr;
        case CKM_MD5_RSA_PKCS: return EVP_md5();
        case CKM_SHA1_RSA_PKCS: return EVP_sha1();
        case CKM_SHA256_RSA_PKCS: return EVP_sha256();
    }
    *known = false;
    return nullptr;
}

// A mechanism outside the RSA table and SM2 is rejected before the key is looked at; RSA
// mechanisms then need an RSA key and the SM2 mechanism an SM2 key.
CK_RV CheckKind(const EVP_PKEY* key, CK_MECHANISM_TYPE mechanism) {
    bool known = false;
    RsaDigest(mechanism, &known);
    if (!known && mechanism != CKM_SM2_SM3_SIGN_VERIFY) return CKR_MECHANISM_INVALID;
    const bool wantSm2 = mechanism == CKM_SM2_SM3_SIGN_VERIFY;
    if (wantSm2 ? !IsSm2(key) : !EVP_PKEY_is_a(key, "RSA")) return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// A digest-sign or digest-verify context; SM2 with its default user id.
bool InitDigest(EVP_MD_CTX* ctx, EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, bool sign) {
    bool known = false;
    const EVP_MD* md = RsaDigest(mechanism, &known);
    // CKM_RSA_PKCS must not reach here, as its null digest has no name; Sign and Verify send it to
    // the raw RSA helpers first.
    const char* name = mechanism == CKM_SM2_SM3_SIGN_VERIFY ? "SM3" : EVP_MD_get0_name(md);
    EVP_PKEY_CTX* pctx = nullptr;
    const int ok = sign ? EVP_DigestSignInit_ex(ctx, &pctx, name, nullptr, nullptr, key, nullptr)
                        : EVP_DigestVerifyInit_ex(ctx, &pctx, name, nullptr, nullptr, key, nullptr);
    if (ok != 1) return false;
    if (mechanism != CKM_SM2_SM3_SIGN_VERIFY) return true;
    // The id can only be set after init has filled pctx, which ctx owns; its length leaves out the
    // terminating null, giving 16 bytes.
    return EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) == 1;
}

// DER ECDSA-Sig-Value <-> r || s with 32 bytes each.
bool DerToRaw(const Bytes& der, Bytes* raw) {
    const unsigned char* p = der.data();
    Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return false;
    raw->assign(64, 0);
    // Each half is left-padded to 32 bytes, so a 31-byte r gets one leading zero; a value over 32
    // bytes makes the result false.
    return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw->data(), 32) == 32 &&
           BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw->data() + 32, 32) == 32;
}

// Reads exactly 64 bytes, which Verify's length check guarantees; ECDSA_SIG_set0 takes r and s
// only on success, so every failure frees them by hand.
bool RawToDer(const unsigned char* raw, Bytes* der) {
    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &out);
    if (len <= 0) return false;
    der->assign(out, out + len);
    OPENSSL_free(out);
    return true;
}

// No hashing here. The buffer starts at the key's size and EVP_PKEY_sign writes the real length
// back into size; on failure the signature is left zero-filled.
CK_RV RawRsaSign(EVP_PKEY* key, const unsigned char* data, size_t length, Bytes* signature) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    signature->assign(size, 0);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature->data(), &size, data, length) != 1)
        return CKR_FUNCTION_FAILED;
    signature->resize(size);
    return CKR_OK;
}

CK_RV RawRsaVerify(EVP_PKEY* key, const unsigned char* data, size_t length,
                   const unsigned char* signature, size_t signatureLength) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return CKR_FUNCTION_FAILED;
    return EVP_PKEY_verify(ctx.get(), signature, signatureLength, data, length) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

}  // namespace

Bytes ModulusOf(const Bytes& certDer) {
    Owned<EVP_PKEY> key = PublicKeyOf(certDer);
    if (!key) return {};
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
        Owned<BIGNUM> owned(n);
        Bytes out(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
        return out;
    }
    // The encoded point must fit in 133 bytes or the result is empty; otherwise it is trimmed to
    // the length written.
    Bytes point(133);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point.data(), point.size(), &len) != 1)
        return {};
    point.resize(len);
    return point;
}

size_t SignatureLength(const Bytes& certDer, CK_MECHANISM_TYPE mechanism) {
    Owned<EVP_PKEY> key = PublicKeyOf(certDer);
    if (!key || CheckKind(key.get(), mechanism) != CKR_OK) return 0;
    // RSA gives the modulus size in bytes, 256 for a 2048-bit key.
    return mechanism == CKM_SM2_SM3_SIGN_VERIFY ? 64 : static_cast<size_t>(EVP_PKEY_get_size(key.get()));
}

CK_RV Sign(const Bytes& privateKeyDer, CK_MECHANISM_TYPE mechanism, const unsigned char* data,
           size_t length, Bytes* signature) {
    Owned<EVP_PKEY> key = PrivateKeyOf(privateKeyDer);
    if (!key) return CKR_FUNCTION_FAILED;
    if (CK_RV rv = CheckKind(key.get(), mechanism); rv != CKR_OK) return rv;
    if (mechanism == CKM_RSA_PKCS) return RawRsaSign(key.get(), data, length, signature);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    // The first call with a null buffer only reports the largest size; the second writes the
    // signature and may shorten it, since DER signatures vary in length.
    if (!ctx || !InitDigest(ctx.get(), key.get(), mechanism, true) ||
        EVP_DigestSign(ctx.get(), nullptr, &size, data, length) != 1)
        return CKR_FUNCTION_FAILED;
    Bytes out(size);
    if (EVP_DigestSign(ctx.get(), out.data(), &size, data, length) != 1) return CKR_FUNCTION_FAILED;
    out.resize(size);
    if (mechanism != CKM_SM2_SM3_SIGN_VERIFY) {
        *signature = std::move(out);
        return CKR_OK;
    }
    return DerToRaw(out, signature) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV Verify(const Bytes& certDer, CK_MECHANISM_TYPE mechanism, const unsigned char* data,
             size_t length, const unsigned char* signature, size_t signatureLength) {
    Owned<EVP_PKEY> key = PublicKeyOf(certDer);
    if (!key) return CKR_FUNCTION_FAILED;
    if (CK_RV rv = CheckKind(key.get(), mechanism); rv != CKR_OK) return rv;
    // An exact match also guarantees RawToDer 64 bytes to read.
    if (signatureLength != SignatureLength(certDer, mechanism)) return CKR_SIGNATURE_LEN_RANGE;
    if (mechanism == CKM_RSA_PKCS)
        return RawRsaVerify(key.get(), data, length, signature, signatureLength);
    Bytes der(signature, signature + signatureLength);
    if (mechanism == CKM_SM2_SM3_SIGN_VERIFY && !RawToDer(signature, &der))
        return CKR_SIGNATURE_INVALID;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || !InitDigest(ctx.get(), key.get(), mechanism, false)) return CKR_FUNCTION_FAILED;
    return EVP_DigestVerify(ctx.get(), der.data(), der.size(), data, length) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

}  // namespace fakesign
