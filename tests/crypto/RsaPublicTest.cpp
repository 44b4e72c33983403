// The RSA public operation of software keys runs on OpenSSL where it can and on mbed TLS where
// OpenSSL refuses: either way its result and its errors must be those of mbed TLS's own raw
// public operation, for ordinary keys and for the odd ones a caller may import.
#include <gtest/gtest.h>
#include <mbedtls/rsa.h>
#include <openssl/err.h>

#include "crypto/MbedCrypto.h"
#include "tests/common/TestBytes.h"

using hmtest::Bytes;
using hmtest::Hex;

namespace {

// mbed TLS's raw public operation on a key of its own: the answer every case must give.
struct Reference {
    int rc;
    Bytes out;
};
Reference MbedPublic(const Bytes& n, const Bytes& e, const Bytes& in) {
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    EXPECT_EQ(mbedtls_rsa_import_raw(&ctx, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                     e.data(), e.size()),
              0);
    Reference r{0, Bytes(n.size())};
    r.rc = mbedtls_rsa_public(&ctx, in.data(), r.out.data());
    mbedtls_rsa_free(&ctx);
    if (r.rc != 0) r.out.clear();
    return r;
}

Reference OursPublic(MbedRsa& key, const Bytes& in) {
    Reference r{0, Bytes(key.Length())};
    r.rc = key.Public(in.data(), r.out.data());
    if (r.rc != 0) r.out.clear();
    return r;
}

// Inputs at the edges of the modulus n: 0, 1, n-1, n, all ones, and a value in between.
std::vector<Bytes> EdgeInputs(const Bytes& n) {
    Bytes one(n.size(), 0), below = n, ones(n.size(), 0xFF), mid(n.size(), 0);
    one.back() = 1;
    below.back() -= 1;  // n is odd in every case that gets here with a result
    for (size_t i = 1; i < n.size(); ++i) mid[i] = uint8_t(i * 37 + 11);
    return {Bytes(n.size(), 0), one, below, n, ones, mid};
}

void ExpectSameAsMbed(const char* name, const Bytes& n, const Bytes& e) {
    MbedRsa key;
    ASSERT_TRUE(key.SetPart(RsaPart::N, n.data(), n.size()));
    ASSERT_TRUE(key.SetPart(RsaPart::E, e.data(), e.size()));
    int i = 0;
    for (const Bytes& in : EdgeInputs(n)) {
        const Reference want = MbedPublic(n, e, in), got = OursPublic(key, in);
        EXPECT_EQ(got.rc, want.rc) << name << " input " << i;
        EXPECT_EQ(got.out, want.out) << name << " input " << i;
        // Refused inputs leave nothing behind in the caller's OpenSSL error queue.
        EXPECT_EQ(ERR_peek_error(), 0UL) << name << " input " << i;
        ++i;
    }
}

}  // namespace

TEST(RsaPublic, SameResultsAndErrorsAsMbedTls) {
    MbedRsa generated;
    ASSERT_TRUE(generated.Generate(1024, 65537));
    const Bytes n1024 = generated.GetPart(RsaPart::N), e65537 = generated.GetPart(RsaPart::E);
    MbedRsa odd;
    ASSERT_TRUE(odd.Generate(1030, 3));
    const struct {
        const char* name;
        Bytes n, e;
    } cases[] = {
        {"1024 bits, e=65537", n1024, e65537},
        {"1030 bits, e=3", odd.GetPart(RsaPart::N), odd.GetPart(RsaPart::E)},
        {"exponent above the modulus", n1024, Bytes(n1024.size() + 1, 0x03)},
        {"exponent 1", n1024, Hex("01")},
        {"zero exponent", n1024, Hex("00")},
        {"even modulus", Hex("c4"), Hex("03")},
        {"one-byte modulus", Hex("c5"), Hex("03")},
    };
    for (const auto& c : cases) ExpectSameAsMbed(c.name, c.n, c.e);
}

// A new modulus or exponent takes effect at once, however often the old one was used.
TEST(RsaPublic, NewKeyPartsReplaceTheOldKey) {
    MbedRsa a, b;
    ASSERT_TRUE(a.Generate(1024, 65537));
    ASSERT_TRUE(b.Generate(1024, 3));
    const Bytes nA = a.GetPart(RsaPart::N), nB = b.GetPart(RsaPart::N);
    const Bytes in = EdgeInputs(nA)[5];  // below both moduli: its top byte is zero
    MbedRsa key;
    ASSERT_TRUE(key.SetPart(RsaPart::N, nA.data(), nA.size()));
    const Bytes e3 = Hex("03"), e65537 = Hex("010001");
    ASSERT_TRUE(key.SetPart(RsaPart::E, e65537.data(), e65537.size()));
    EXPECT_EQ(OursPublic(key, in).out, MbedPublic(nA, e65537, in).out);
    ASSERT_TRUE(key.SetPart(RsaPart::E, e3.data(), e3.size()));
    EXPECT_EQ(OursPublic(key, in).out, MbedPublic(nA, e3, in).out);
    ASSERT_TRUE(key.SetPart(RsaPart::N, nB.data(), nB.size()));
    EXPECT_EQ(OursPublic(key, in).out, MbedPublic(nB, e3, in).out);
    key.Reset();
    EXPECT_NE(OursPublic(key, in).rc, 0);
    ASSERT_TRUE(key.Generate(1024, 65537));
    const Bytes nC = key.GetPart(RsaPart::N);
    EXPECT_EQ(OursPublic(key, in).out, MbedPublic(nC, e65537, in).out);
}
