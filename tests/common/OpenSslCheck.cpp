/*
 * Provides OpenSSL-based checks that do not depend on the module. RsaPublic and Sm2Public build
 * public keys from raw parts through OSSL_PARAM builders, and RsaVerify and Sm2VerifyMessage then
 * check signatures with those keys. DigestInfoDer and Sm2Z rebuild intermediate values by hand.
 * Sm2Envelope encrypts with OpenSSL and reorders the DER result into the raw layout the module
 * expects.
 */
#include "tests/common/OpenSslCheck.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace hmtest {

namespace {
// This 16-byte identity makes ENTL, its length in bits, 128, which is the 0x00 0x80 prefix in
// Sm2Z.
constexpr char kDefaultId[] = "1234567812345678";

EVP_PKEY* PublicFromParams(const char* algorithm, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // When the parts are refused, pkey stays null, and that null is what the callers return.
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return pkey;
}

// DER integers drop leading zero bytes, so each coordinate is left-padded back to a fixed 32
// bytes.
Bytes Fixed32(const ASN1_INTEGER* value) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(value, nullptr);
    Bytes out(32);
    BN_bn2binpad(bn, out.data(), 32);
    BN_free(bn);
    return out;
}
}  // namespace

EVP_PKEY* RsaPublic(const Bytes& n, const Bytes& e) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    EVP_PKEY* pkey = PublicFromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return pkey;
}

EVP_PKEY* Sm2Public(const Bytes& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    EVP_PKEY* pkey = PublicFromParams("SM2", bld);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// With width 3, for example, an exponent of 65537 comes out as 01 00 01.
Bytes KeyParam(EVP_PKEY* key, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes b(width);
    BN_bn2binpad(bn, b.data(), static_cast<int>(width));
    BN_free(bn);
    return b;
}

// A bad signature and an OpenSSL error both give false.
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Bytes DigestInfoDer(int nid, const Bytes& hash) {
    X509_SIG* info = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // The two pointers refer into info itself, so filling them in fills the structure that gets
    // encoded.
    X509_SIG_getm(info, &algorithm, &digest);
    Bytes out;
    if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1 &&
        ASN1_OCTET_STRING_set(digest, hash.data(), static_cast<int>(hash.size())) == 1) {
        unsigned char* der = nullptr;
        const int length = i2d_X509_SIG(info, &der);
        if (length > 0) out.assign(der, der + length);
        OPENSSL_free(der);
    }
    X509_SIG_free(info);
    return out;
}

bool Sm2VerifyMessage(EVP_PKEY* key, const Bytes& msg, const Bytes& rs) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    // rs must hold at least 64 bytes: r in the first 32 and s in the next 32. OpenSSL only
    // verifies the DER form, so they are wrapped in an ECDSA_SIG.
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // Setting the identity on the key context makes OpenSSL compute Z with the same default
    // identity that Sm2Z uses.
    EVP_PKEY_CTX_set1_id(pctx, kDefaultId, sizeof kDefaultId - 1);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, derLen, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

Bytes Sm2Z(const Bytes& point) {
    Bytes in = Cat({0x00, 0x80}, Str(kDefaultId));
    in = Cat(in, Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"));
    in = Cat(in, Hex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"));
    in = Cat(in, Hex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"));
    in = Cat(in, Hex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"));
    in = Cat(in, Bytes(point.begin() + 1, point.end()));
    Bytes z(32);
    // The first point byte, the 04 prefix, is dropped above, so x || y (64 bytes) closes the input
    // after the fixed values.
    EVP_Digest(in.data(), in.size(), z.data(), nullptr, EVP_sm3(), nullptr);
    return z;
}

// OpenSSL writes the ciphertext as DER (x, y, C3, C2).
Bytes Sm2Envelope(EVP_PKEY* to, const Bytes& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(to, nullptr);
    size_t len = 0;
    Bytes der;
    // The first call only sizes the output, and the second call fills it, after which der is
    // trimmed to the real length.
    bool ok = EVP_PKEY_encrypt_init(ctx) > 0 &&
              EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) > 0;
    if (ok) {
        der.resize(len);
        ok = EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size()) > 0;
        der.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(der.size()));
    Bytes envelope;
    if (seq != nullptr && sk_ASN1_TYPE_num(seq) == 4) {
        const ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
        const ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
        // Builds C1 as 04 81 C0 || x || y and then appends C2 and C3. For a 96-byte plain text
        // that is 3 + 64 + 96 + 32 = 195 bytes.
        envelope = Cat(Cat({0x04, 0x81, 0xC0}, Fixed32(sk_ASN1_TYPE_value(seq, 0)->value.integer)),
                       Fixed32(sk_ASN1_TYPE_value(seq, 1)->value.integer));
        envelope = Cat(Cat(envelope, Bytes(c2->data, c2->data + c2->length)),
                       Bytes(c3->data, c3->data + c3->length));
    }
    // If the DER does not hold exactly four items, the envelope stays empty.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return envelope;
}

}  // namespace hmtest
