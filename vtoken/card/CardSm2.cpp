/*
 * Implements SM2 key generation, signing, verification and public-key encryption on OpenSSL's SM2
 * curve, with SM3 from the EVP digest interface. Each public call builds its own Curve holder
 * (group plus big-number context) and releases it on return, so calls share no state. Scalars
 * cross the interface as 32-byte big-endian strings and points as 65-byte uncompressed encodings,
 * which Encode and Decode convert; Decode also checks curve membership. Encryption and decryption
 * share the SM3 counter KDF and produce or consume C1 || C3 || C2.
 */
#include "vtoken/card/CardSm2.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace vtoken {

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

struct Curve {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group{EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free};
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
    const BIGNUM* Order() const { return EC_GROUP_get0_order(group.get()); }
    bool Ok() const { return group && ctx; }
};

BnPtr Bn(const Bytes& b) {
    return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_clear_free);
}
BnPtr NewBn() { return BnPtr(BN_new(), BN_clear_free); }
// Pads on the left to exactly 32 bytes, the width used for every scalar and coordinate here.
Bytes Pad32(const BIGNUM* bn) {
    Bytes out(32);
    BN_bn2binpad(bn, out.data(), 32);
    return out;
}
PointPtr NewPoint(const Curve& c) { return PointPtr(EC_POINT_new(c.group.get()), EC_POINT_free); }
Bytes Encode(const Curve& c, const EC_POINT* pt) {
    Bytes out(65);
    if (EC_POINT_point2oct(c.group.get(), pt, POINT_CONVERSION_UNCOMPRESSED, out.data(), 65,
                           c.ctx.get()) != 65)
        return {};
    return out;
}
// Accepts only the 65-byte form starting with 04 whose point lies on the curve. Anything else
// yields an empty owner, which callers test before use.
PointPtr Decode(const Curve& c, const Bytes& oct) {
    PointPtr pt = NewPoint(c);
    if (oct.size() != 65 || oct[0] != 0x04 ||
        !EC_POINT_oct2point(c.group.get(), pt.get(), oct.data(), oct.size(), c.ctx.get()) ||
        EC_POINT_is_on_curve(c.group.get(), pt.get(), c.ctx.get()) != 1)
        return PointPtr(nullptr, EC_POINT_free);
    return pt;
}
// Draws from [0, n) and draws again on zero, so k ends in [1, n - 1].
bool RandomScalar(const Curve& c, BIGNUM* k) {
    do {
        if (!BN_priv_rand_range(k, c.Order())) return false;
    } while (BN_is_zero(k));
    return true;
}

// Key derivation of the SM2 encryption: SM3(z || counter) blocks.
Bytes Kdf(const Bytes& z, size_t len) {
    // Each round appends SM3(z || ct), with ct a 4-byte big-endian counter from 1, and the surplus
    // of the last block is cut off. For example, 40 bytes take two 32-byte blocks (ct = 1 and 2),
    // trimmed from 64 to 40.
    Bytes out;
    for (uint32_t ct = 1; out.size() < len; ++ct) {
        Bytes in = z;
        for (int i = 3; i >= 0; --i) in.push_back(static_cast<uint8_t>(ct >> (8 * i)));
        Bytes h = CardSm2::Sm3(in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

}  // namespace

// Returns an empty string when SM3 cannot be fetched or run, so callers detect failure by size.
Bytes CardSm2::Sm3(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        out.clear();
    EVP_MD_free(md);
    return out;
}

bool CardSm2::PublicFromPrivate(const Bytes& d, Bytes& point) {
    Curve c;
    if (!c.Ok() || d.size() != 32) return false;
    BnPtr bd = Bn(d);
    PointPtr q = NewPoint(c);
    // d must lie in [1, n - 1]; the public point is dG.
    if (BN_is_zero(bd.get()) || BN_cmp(bd.get(), c.Order()) >= 0 ||
        !EC_POINT_mul(c.group.get(), q.get(), bd.get(), nullptr, nullptr, c.ctx.get()))
        return false;
    point = Encode(c, q.get());
    return !point.empty();
}

bool CardSm2::Generate(Bytes& d, Bytes& point) {
    Curve c;
    BnPtr k = NewBn();
    // d must stay below n - 1 so that 1 + d is invertible.
    do {
        // d is taken before the increment, so the loop exits only once d + 1 < n, that is d <= n -
        // 2.
        if (!c.Ok() || !RandomScalar(c, k.get())) return false;
        d = Pad32(k.get());
        BN_add_word(k.get(), 1);
    } while (BN_cmp(k.get(), c.Order()) >= 0);
    return PublicFromPrivate(d, point);
}

bool CardSm2::Sign(const Bytes& d, const Bytes& e, Bytes& sig) {
    Curve c;
    if (!c.Ok() || d.size() != 32 || e.size() != 32) return false;
    BnPtr bd = Bn(d), be = Bn(e), k = NewBn(), x1 = NewBn(), r = NewBn(), s = NewBn(), t = NewBn(),
          inv = NewBn();
    PointPtr kg = NewPoint(c);
    const BIGNUM* n = c.Order();
    for (int tries = 0; tries < 64; ++tries) {
        // r = (e + x1) mod n, where x1 is the x coordinate of kG.
        if (!RandomScalar(c, k.get()) ||
            !EC_POINT_mul(c.group.get(), kg.get(), k.get(), nullptr, nullptr, c.ctx.get()) ||
            !EC_POINT_get_affine_coordinates(c.group.get(), kg.get(), x1.get(), nullptr,
                                             c.ctx.get()) ||
            !BN_mod_add(r.get(), be.get(), x1.get(), n, c.ctx.get()))
            return false;
        BN_add(t.get(), r.get(), k.get());
        // If r is 0 or r + k equals n, a fresh k is drawn. t holds r + k here and is reused below
        // for 1 + d.
        if (BN_is_zero(r.get()) || BN_cmp(t.get(), n) == 0) continue;
        // s = (1 + d)^-1 * (k - r * d) mod n
        BN_copy(t.get(), bd.get());
        BN_add_word(t.get(), 1);
        if (!BN_mod_inverse(inv.get(), t.get(), n, c.ctx.get()) ||
            !BN_mod_mul(t.get(), r.get(), bd.get(), n, c.ctx.get()) ||
            !BN_mod_sub(t.get(), k.get(), t.get(), n, c.ctx.get()) ||
            !BN_mod_mul(s.get(), inv.get(), t.get(), n, c.ctx.get()))
            return false;
        if (BN_is_zero(s.get())) continue;
        // Both halves are padded to 32 bytes, so sig is always 64 bytes.
        sig = Pad32(r.get());
        Bytes sb = Pad32(s.get());
        sig.insert(sig.end(), sb.begin(), sb.end());
        return true;
    }
    // Reached only when all 64 draws hit a rejected r or s.
    return false;
}

bool CardSm2::Verify(const Bytes& point, const Bytes& e, const Bytes& sig) {
    Curve c;
    if (!c.Ok() || e.size() != 32 || sig.size() != 64) return false;
    PointPtr q = Decode(c, point);
    if (!q) return false;
    const BIGNUM* n = c.Order();
    BnPtr r = Bn(Bytes(sig.begin(), sig.begin() + 32)), s = Bn(Bytes(sig.begin() + 32, sig.end())),
          be = Bn(e), t = NewBn(), x1 = NewBn(), rr = NewBn();
    // r and s must both lie in [1, n - 1].
    if (BN_is_zero(r.get()) || BN_cmp(r.get(), n) >= 0 || BN_is_zero(s.get()) ||
        BN_cmp(s.get(), n) >= 0)
        return false;
    if (!BN_mod_add(t.get(), r.get(), s.get(), n, c.ctx.get()) || BN_is_zero(t.get())) return false;
    PointPtr sum = NewPoint(c);
    // Computes sG + tQ in one call, then accepts only when (e + x1) mod n reproduces r.
    if (!EC_POINT_mul(c.group.get(), sum.get(), s.get(), q.get(), t.get(), c.ctx.get()) ||
        !EC_POINT_get_affine_coordinates(c.group.get(), sum.get(), x1.get(), nullptr,
                                         c.ctx.get()) ||
        !BN_mod_add(rr.get(), be.get(), x1.get(), n, c.ctx.get()))
        return false;
    return BN_cmp(rr.get(), r.get()) == 0;
}

bool CardSm2::Encrypt(const Bytes& point, const Bytes& msg, Bytes& cipher) {
    Curve c;
    if (!c.Ok() || msg.empty()) return false;
    PointPtr q = Decode(c, point);
    if (!q) return false;
    BnPtr k = NewBn(), x2 = NewBn(), y2 = NewBn();
    PointPtr c1 = NewPoint(c), kp = NewPoint(c);
    // Up to 16 values of k are tried. Only an all-zero KDF output forces another try, and running
    // out returns false.
    for (int tries = 0; tries < 16; ++tries) {
        if (!RandomScalar(c, k.get()) ||
            !EC_POINT_mul(c.group.get(), c1.get(), k.get(), nullptr, nullptr, c.ctx.get()) ||
            !EC_POINT_mul(c.group.get(), kp.get(), nullptr, q.get(), k.get(), c.ctx.get()) ||
            !EC_POINT_get_affine_coordinates(c.group.get(), kp.get(), x2.get(), y2.get(),
                                             c.ctx.get()))
            return false;
        Bytes x = Pad32(x2.get()), y = Pad32(y2.get());
        Bytes z = x;
        z.insert(z.end(), y.begin(), y.end());
        // The KDF key is x2 || y2 of kQ, 64 bytes, stretched to the message length.
        Bytes t = Kdf(z, msg.size());
        bool allZero = true;
        for (uint8_t b : t) allZero = allZero && b == 0;
        if (allZero) continue;
        Bytes c2(msg.size());
        for (size_t i = 0; i < msg.size(); ++i) c2[i] = msg[i] ^ t[i];
        Bytes h = x;
        h.insert(h.end(), msg.begin(), msg.end());
        h.insert(h.end(), y.begin(), y.end());
        Bytes c3 = Sm3(h);
        // The output is 65 + 32 + message length bytes, so a 10-byte message gives 107 bytes.
        cipher = Encode(c, c1.get());
        cipher.insert(cipher.end(), c3.begin(), c3.end());
        cipher.insert(cipher.end(), c2.begin(), c2.end());
        OPENSSL_cleanse(t.data(), t.size());
        return true;
    }
    return false;
}

bool CardSm2::Decrypt(const Bytes& d, const Bytes& cipher, Bytes& msg) {
    Curve c;
    // More than 97 bytes (65 for C1, 32 for C3) ensures C2 holds at least one byte.
    if (!c.Ok() || d.size() != 32 || cipher.size() <= 97) return false;
    PointPtr c1 = Decode(c, Bytes(cipher.begin(), cipher.begin() + 65));
    if (!c1) return false;
    BnPtr bd = Bn(d), x2 = NewBn(), y2 = NewBn();
    PointPtr dc1 = NewPoint(c);
    // dC1 equals kQ from encryption, so x2 and y2 here match the sender's and the same KDF stream
    // undoes the XOR.
    if (!EC_POINT_mul(c.group.get(), dc1.get(), nullptr, c1.get(), bd.get(), c.ctx.get()) ||
        !EC_POINT_get_affine_coordinates(c.group.get(), dc1.get(), x2.get(), y2.get(), c.ctx.get()))
        return false;
    Bytes x = Pad32(x2.get()), y = Pad32(y2.get());
    Bytes z = x;
    z.insert(z.end(), y.begin(), y.end());
    Bytes c3(cipher.begin() + 65, cipher.begin() + 97);
    Bytes c2(cipher.begin() + 97, cipher.end());
    Bytes t = Kdf(z, c2.size());
    Bytes m(c2.size());
    for (size_t i = 0; i < c2.size(); ++i) m[i] = c2[i] ^ t[i];
    Bytes h = x;
    h.insert(h.end(), m.begin(), m.end());
    h.insert(h.end(), y.begin(), y.end());
    Bytes check = Sm3(h);
    // The check compares in constant time, and the recovered bytes are wiped before a mismatch is
    // reported, so no unverified plaintext reaches msg.
    if (check.size() != 32 || CRYPTO_memcmp(check.data(), c3.data(), 32) != 0) {
        OPENSSL_cleanse(m.data(), m.size());
        return false;
    }
    msg = std::move(m);
    return true;
}

}  // namespace vtoken
