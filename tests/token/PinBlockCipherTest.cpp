// The PIN encryption on its own: which auth-key answers it takes, and what it refuses before a
// challenge is spent.
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <map>
#include <vector>

#include "token/ApduCommand.h"
#include "token/CTokenc7kVAZO.h"
#include "token/PinBlockCipher.h"
#include "token/StatusWords.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One scripted reply: response data and a status word, success by default.
struct Answer {
    Bytes data;
    uint16_t sw = sw::kSuccess;
};

// A display token whose answers are scripted by instruction byte.
class ScriptedToken : public CTokenc7kVAZO {
public:
    ScriptedToken() : CTokenc7kVAZO(nullptr, "00000001", 0) {}
    using CTokenc7kVAZO::Transmit;
    // Each call records its instruction byte. An unscripted instruction gets a default Answer from
    // operator[]: no data and success.
    uint16_t Transmit(const ApduCommand& c, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG, bool) override {
        sent.push_back(c.m_ins);
        const Answer& a = answers[c.m_ins];
        if (response && responseLength) {
            std::copy(a.data.begin(), a.data.end(), response);
            *responseLength = a.data.size();
        }
        return a.sw;
    }
    std::map<CK_BYTE, Answer> answers;
    std::vector<CK_BYTE> sent;
};

// A fixed linear generator for mbedtls_rsa_gen_key, so the same seed always yields the same key.
// Returning 0 reports success to mbed TLS.
int CountingRandom(void* state, unsigned char* out, size_t length) {
    unsigned& n = *static_cast<unsigned*>(state);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>((n = n * 1103515245 + 12345) >> 16);
    return 0;
}

// An RSA-1024 public key in the token's auth-key layout: 81 len exponent 00 00 len16 modulus,
// both numbers least significant byte first.
struct AuthKey {
    Bytes n, e = {0x01, 0x00, 0x01};
    AuthKey() {
        mbedtls_rsa_context rsa;
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
        unsigned seed = 7;
        // Key generation with seed 7 gives a repeatable modulus. Key() builds it once as a static
        // and shares it across tests.
        EXPECT_EQ(mbedtls_rsa_gen_key(&rsa, CountingRandom, &seed, 1024, 65537), 0);
        n.resize(128);
        // mbed TLS writes the modulus most significant byte first into 128 bytes. Layout reverses
        // it into the token's order.
        mbedtls_mpi_write_binary(&rsa.N, n.data(), n.size());
        mbedtls_rsa_free(&rsa);
    }
    Bytes Layout(const Bytes& exponent, size_t modulusLength) const {
        // For the good key this gives 2 + 3 exponent bytes + 4 length bytes + 128 modulus bytes =
        // 137 bytes.
        Bytes out = {0x81, static_cast<unsigned char>(exponent.size())};
        out.insert(out.end(), exponent.rbegin(), exponent.rend());
        out.insert(out.end(), {0x00, 0x00, static_cast<unsigned char>(modulusLength >> 8),
                               static_cast<unsigned char>(modulusLength)});
        out.insert(out.end(), n.rbegin(), n.rend());
        return out;
    }
};

class PinBlockCipherTest : public ::testing::Test {
protected:
    static const AuthKey& Key() {
        static const AuthKey key;
        return key;
    }
    // Scripts the answer to instruction E6. Read only reports whether ReadKey took the reply; the
    // cases show PublicKey is where a bad layout is rejected.
    bool Read(const Bytes& answer) {
        token.answers[0xE6] = Answer{answer};
        return cipher.ReadKey() == CKR_OK;
    }
    ScriptedToken token;
    PinBlockCipher cipher{token};
};

TEST_F(PinBlockCipherTest, OnlyAWholeRsa1024AuthKeyIsTaken) {
    const Bytes good = Key().Layout(Key().e, 128);
    ASSERT_TRUE(Read(good));
    Bytes modulus, exponent;
    ASSERT_TRUE(cipher.PublicKey(modulus, exponent));
    // PublicKey hands the numbers back most significant byte first, so they match the bytes mbed
    // TLS wrote.
    EXPECT_EQ(modulus, Key().n);
    EXPECT_EQ(exponent, Key().e);

    struct Case {
        const char* what;
        Bytes answer;
    } cases[] = {
        {"a single byte", {0x81}},
        {"no exponent", Key().Layout({}, 128)},
        {"cut inside the modulus length", Bytes(good.begin(), good.begin() + 6)},
        {"a modulus that is not 128 bytes", Key().Layout(Key().e, 127)},
        {"one modulus byte short", Bytes(good.begin(), good.end() - 1)},
        {"an even exponent", Key().Layout({0x01, 0x00, 0x00}, 128)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Read(c.answer)) << c.what;
        EXPECT_FALSE(cipher.PublicKey(modulus, exponent)) << c.what;
    }
}

TEST_F(PinBlockCipherTest, AuthKeyIsKeptUntilForgotten) {
    EXPECT_FALSE(cipher.HasKey());
    token.answers[0xE6] = Answer{{}, sw::kVendorError};
    // A vendor status maps to kVendorErrorRv, while an empty successful reply gives
    // CKR_DEVICE_ERROR. Neither leaves a key behind.
    EXPECT_EQ(cipher.ReadKey(), kVendorErrorRv);
    token.answers[0xE6] = Answer{};
    EXPECT_EQ(cipher.ReadKey(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(cipher.HasKey());
    ASSERT_TRUE(Read(Key().Layout(Key().e, 128)));
    EXPECT_TRUE(cipher.HasKey());
    cipher.Forget();
    EXPECT_FALSE(cipher.HasKey());
}

TEST_F(PinBlockCipherTest, RefusalsComeBeforeTheChallenge) {
    const SecureBytes longest(PinBlockCipher::kMaxBlockData, '1');
    const SecureBytes tooLong(PinBlockCipher::kMaxBlockData + 1, '1');
    Bytes out;
    CK_ULONG outLength = 0;
    // With no key read yet, even a PIN of allowed length is refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(cipher.Encipher(longest, out, &outLength), CKR_ARGUMENTS_BAD) << "no key read";
    ASSERT_TRUE(Read(Key().Layout(Key().e, 128)));
    EXPECT_EQ(cipher.Encipher(tooLong, out, &outLength), CKR_PIN_LEN_RANGE);
    // Instruction 0x84 was never sent, so neither refusal asked the token for a challenge.
    EXPECT_EQ(std::count(token.sent.begin(), token.sent.end(), 0x84), 0);

    struct Case {
        Answer challenge;
        CK_RV rv;
    } cases[] = {
        {{Bytes(8, 1)}, CKR_OK},
        {{Bytes(7, 1)}, CKR_DEVICE_ERROR},
        {{Bytes(8, 1), 0x6A82}, CKR_DEVICE_ERROR},
        {{{}, sw::kVendorError}, kVendorErrorRv},
    };
    for (const Case& c : cases) {
        token.answers[0x84] = c.challenge;
        // outLength is reset so that a length left from an earlier case cannot satisfy the check.
        // It must become kBlockSize only on success.
        outLength = 0;
        EXPECT_EQ(cipher.Encipher(longest, out, &outLength), c.rv);
        EXPECT_EQ(outLength, c.rv == CKR_OK ? PinBlockCipher::kBlockSize : 0u);
    }
}

}  // namespace
