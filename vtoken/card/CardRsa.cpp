/*
 * Carries out RSA for the card on big-endian byte strings through OpenSSL big numbers, with keys
 * made or completed into CRT form. The private operation combines two half-size exponentiations.
 * Signing wraps a per-algorithm prefix and digest in a PKCS#1 type 1 block and hands it to the
 * private operation, so key operations expect inputs exactly as long as the modulus. Temporaries
 * sit in owners that clear big numbers on release.
 */
#include "vtoken/card/CardRsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

namespace vtoken {

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr Bn(const Bytes& b) {
    return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_clear_free);
}
BnPtr NewBn() { return BnPtr(BN_new(), BN_clear_free); }
// Pads on the left with zeros up to width. A width smaller than the number is raised to the
// number's own length, so nothing is cut off.
Bytes ToBytes(const BIGNUM* bn, size_t width = 0) {
    size_t len = static_cast<size_t>(BN_num_bytes(bn));
    if (width < len) width = len;
    Bytes out(width);
    BN_bn2binpad(bn, out.data(), static_cast<int>(width));
    return out;
}

struct DigestInfoRow {
    uint8_t alg;
    const char* md;
    size_t len;
    Bytes prefix;
};

// Linear lookup by algorithm byte, returning nullptr for a byte not in the table, which every
// caller treats as failure. The row's len is the digest size SignDigest insists on, and prefix is
// put in front of the digest.
const DigestInfoRow* FindRow(uint8_t alg) {
    static const DigestInfoRow rows[] = {
        {0x72, nullptr, 36, {}},
        {0x32,
         "MD5",
         16,
         {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
          0x00, 0x04, 0x10}},
        {0x12,
         "SHA1",
         20,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04,
          0x14}},
        {0xF2,
         "SHA256",
         32,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
          0x05, 0x00, 0x04, 0x20}},
        {0xC2,
         "SHA384",
         48,
         {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
          0x05, 0x00, 0x04, 0x30}},
        {0xE2,
         "SHA512",
         64,
         {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
          0x05, 0x00, 0x04, 0x40}},
        {0x52, "SM3", 32, {}},
    };
    for (const auto& r : rows)
        if (r.alg == alg) return &r;
    return nullptr;
}

// Writes into a maximum-size buffer and then shrinks it to the length OpenSSL reports, so a failed
// digest leaves out empty and returns false.
bool Digest(const char* md, const Bytes& data, Bytes& out) {
    EVP_MD* m = EVP_MD_fetch(nullptr, md, nullptr);
    if (!m) return false;
    out.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int len = 0;
    bool ok = EVP_Digest(data.data(), data.size(), out.data(), &len, m, nullptr) == 1;
    EVP_MD_free(m);
    out.resize(len);
    return ok;
}

}  // namespace

bool CardRsa::Generate(int bits, RsaKeyMaterial& key) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!pkey) return false;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,           OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,     OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1,   OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes* fields[] = {&key.n, &key.e, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
    bool ok = true;
    for (int i = 0; i < 7 && ok; ++i) {
        BIGNUM* bn = nullptr;
        ok = EVP_PKEY_get_bn_param(pkey, names[i], &bn) == 1;
        // Only n is padded to bits / 8, so a 1024-bit key always has a 128-byte modulus for
        // PrivateOp's length check. The private exponent d itself is never kept.
        if (ok) *fields[i] = ToBytes(bn, i == 0 ? static_cast<size_t>(bits / 8) : 0);
        BN_clear_free(bn);
    }
    EVP_PKEY_free(pkey);
    return ok;
}

bool CardRsa::FromPrimes(const Bytes& p, const Bytes& q, const Bytes& e, RsaKeyMaterial& key) {
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr bp = Bn(p), bq = Bn(q), be = Bn(e), n = NewBn(), p1 = NewBn(), q1 = NewBn(),
          phi = NewBn(), d = NewBn(), dp = NewBn(), dq = NewBn(), qinv = NewBn();
    if (!ctx || !BN_mul(n.get(), bp.get(), bq.get(), ctx.get())) return false;
    BN_sub(p1.get(), bp.get(), BN_value_one());
    BN_sub(q1.get(), bq.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    // Worked example: p = 11, q = 3, e = 3 gives n = 33, phi = 20, d = 7, dp = 7, dq = 1 and qinv
    // = 4. An e sharing a factor with phi has no inverse and fails here.
    if (!BN_mod_inverse(d.get(), be.get(), phi.get(), ctx.get())) return false;
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    if (!BN_mod_inverse(qinv.get(), bq.get(), bp.get(), ctx.get())) return false;
    key.n = ToBytes(n.get());
    key.e = e;
    key.p = p;
    key.q = q;
    key.dp = ToBytes(dp.get());
    key.dq = ToBytes(dq.get());
    key.qinv = ToBytes(qinv.get());
    return true;
}

bool CardRsa::CompleteModulus(RsaKeyMaterial& key) {
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr n = NewBn();
    if (!ctx || !BN_mul(n.get(), Bn(key.p).get(), Bn(key.q).get(), ctx.get())) return false;
    key.n = ToBytes(n.get());
    // An imported key without e is given 65537, written as 01 00 01.
    if (key.e.empty()) key.e = {0x01, 0x00, 0x01};
    return true;
}

bool CardRsa::PrivateOp(const RsaKeyMaterial& key, const Bytes& in, Bytes& out) {
    // An input of a different length than n is refused rather than padded, and a value not below n
    // is refused after conversion.
    if (!key.HasPrivate() || key.n.empty() || in.size() != key.n.size()) return false;
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr c = Bn(in), n = Bn(key.n), p = Bn(key.p), q = Bn(key.q), dp = Bn(key.dp), dq = Bn(key.dq),
          qinv = Bn(key.qinv), m1 = NewBn(), m2 = NewBn(), h = NewBn(), m = NewBn();
    if (!ctx || BN_cmp(c.get(), n.get()) >= 0) return false;
    BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
    // Garner recombination: m1 = c^dp mod p, m2 = c^dq mod q, h = qinv(m1 - m2) mod p, m = m2 + h
    // q. With the key above and c = 31, m1 = 4, m2 = 1, h = 1 and m = 4, and indeed 4^3 mod 33 =
    // 31.
    if (!BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx.get()) ||
        !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) ||
        !BN_mul(m.get(), h.get(), q.get(), ctx.get()) || !BN_add(m.get(), m.get(), m2.get()))
        return false;
    // Padded back to the modulus length so any leading zero bytes of the result are kept.
    out = ToBytes(m.get(), key.n.size());
    return true;
}

bool CardRsa::PublicOp(const RsaKeyMaterial& key, const Bytes& in, Bytes& out) {
    if (!key.HasPublic() || in.size() != key.n.size()) return false;
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr c = Bn(in), n = Bn(key.n), e = Bn(key.e), m = NewBn();
    if (!ctx || BN_cmp(c.get(), n.get()) >= 0) return false;
    if (!BN_mod_exp(m.get(), c.get(), e.get(), n.get(), ctx.get())) return false;
    out = ToBytes(m.get(), key.n.size());
    return true;
}

bool CardRsa::HashFor(uint8_t alg, const Bytes& data, Bytes& digest) {
    const DigestInfoRow* row = FindRow(alg);
    if (!row) return false;
    // The row without a digest name is the combined one: MD5 then SHA-1, 16 + 20 = 36 bytes, the
    // length SignDigest expects for it.
    if (!row->md) {
        Bytes md5, sha1;
        if (!Digest("MD5", data, md5) || !Digest("SHA1", data, sha1)) return false;
        digest = md5;
        digest.insert(digest.end(), sha1.begin(), sha1.end());
        return true;
    }
    return Digest(row->md, data, digest);
}

bool CardRsa::SignDigest(const RsaKeyMaterial& key, uint8_t alg, const Bytes& digest, Bytes& sig) {
    const DigestInfoRow* row = FindRow(alg);
    // The SM3 row has no prefix and is refused for RSA signing.
    if (!row || alg == 0x52 || digest.size() != row->len) return false;
    Bytes t = row->prefix;
    t.insert(t.end(), digest.begin(), digest.end());
    size_t k = key.n.size();
    // Eleven covers 00 01, at least eight FF bytes and the 00 separator. For SHA-256, t is 19 + 32
    // = 51 bytes; with k = 128 the separator sits at 76, FF fills 2..75 and t fills 77..127.
    if (t.size() + 11 > k) return false;
    Bytes em(k, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - t.size() - 1] = 0x00;
    std::copy(t.begin(), t.end(), em.end() - static_cast<long>(t.size()));
    return PrivateOp(key, em, sig);
}

}  // namespace vtoken
