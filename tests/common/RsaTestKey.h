// An RSA key made by OpenSSL with its parts as big-endian byte strings, for templates of the
// module's key objects and for checking their results with OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/TestBytes.h"

namespace hmtest {

struct RsaTestKey {
    Pkey pkey;
    Bytes n, e, d, p, q, dp, dq, qp;

    explicit RsaTestKey(unsigned bits) : pkey(EVP_RSA_gen(bits)) {
        n = Param(OSSL_PKEY_PARAM_RSA_N);
        e = Param(OSSL_PKEY_PARAM_RSA_E);
        d = Param(OSSL_PKEY_PARAM_RSA_D);
        p = Param(OSSL_PKEY_PARAM_RSA_FACTOR1);
        q = Param(OSSL_PKEY_PARAM_RSA_FACTOR2);
        dp = Param(OSSL_PKEY_PARAM_RSA_EXPONENT1);
        dq = Param(OSSL_PKEY_PARAM_RSA_EXPONENT2);
        qp = Param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    // A big-number parameter of the key (OSSL_PKEY_PARAM_...) at its own length; empty when
    // the key has no such parameter.
    Bytes Param(const char* name) const {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(pkey.get(), name, &bn) != 1) return {};
        Bytes out(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    // The public parts, and all parts, as template attributes; they point into this key.
    std::vector<CK_ATTRIBUTE> Public() {
        return {{CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
    }
    std::vector<CK_ATTRIBUTE> Private() {
        return {{CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())},
                {CKA_PRIVATE_EXPONENT, d.data(), CK_ULONG(d.size())},
                {CKA_PRIME_1, p.data(), CK_ULONG(p.size())},
                {CKA_PRIME_2, q.data(), CK_ULONG(q.size())},
                {CKA_EXPONENT_1, dp.data(), CK_ULONG(dp.size())},
                {CKA_EXPONENT_2, dq.data(), CK_ULONG(dq.size())},
                {CKA_COEFFICIENT, qp.data(), CK_ULONG(qp.size())}};
    }
    // One PKCS#1 operation (decrypt, sign, recover ...) whose result is at most the modulus
    // long; empty when OpenSSL refuses the input.
    using Init = int (*)(EVP_PKEY_CTX*);
    using Op = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
    Bytes Pkcs1(Init init, Op op, const Bytes& in, int padding = RSA_PKCS1_PADDING) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
        init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        Bytes out(n.size());
        size_t len = out.size();
        if (op(ctx, out.data(), &len, in.data(), in.size()) != 1) len = 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
};

}  // namespace hmtest
