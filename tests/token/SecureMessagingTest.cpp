// The session cipher, the APDU padding and unpadding, and the key exchange's key pair.
#include <gtest/gtest.h>
#include <mbedtls/rsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <vector>

#include "runtime/ModuleConfig.h"
#include "tests/token/TestableToken.h"
#include "crypto/DesRoutines.h"
#include "crypto/SessionCipher.h"
#include "token/StatusWords.h"
#include "vtoken/KeyExchangeKey.h"
#include "vtoken/SessionCipher.h"

namespace {

// One 8-byte DES key used by every test here, so the driver-side and token-side ciphers always run
// under the same key.
const uint8_t kSessionKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Bytes i*13+1 truncated to 8 bits, e.g. Sequence(3) = {1, 14, 27}; since 13 is odd, any 256
// consecutive values are distinct, so the 64-byte runs below contain no repeated byte.
std::vector<uint8_t> Sequence(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
    return v;
}

TEST(SessionCipher, ThreeImplementationsAgree) {
    // 64 bytes is eight whole DES blocks, so no padding is involved and the encipher routines can
    // be compared byte for byte.
    std::vector<uint8_t> plain = Sequence(64), viaObjects(64), viaOwnDes(64);
    SessionEncipher(plain.data(), viaObjects.data(), kSessionKey, plain.size());
    KeyChainEncrypt(plain.data(), viaOwnDes.data(), kSessionKey, plain.size());
    EXPECT_EQ(viaObjects, viaOwnDes);
    // The token-side routine returns a new vector rather than filling a buffer; matching the other
    // two ties driver and token to one cipher.
    EXPECT_EQ(viaObjects, vtoken::SessionCipher::Encipher(kSessionKey, plain));
    // The first block is plain DES under the session key.
    uint8_t first[8];
    DesEncryptBlock(plain.data(), kSessionKey, first);
    // Only the first block is pinned to single-block DES; the other seven are checked only by the
    // agreement above.
    EXPECT_TRUE(std::equal(first, first + 8, viaObjects.begin()));

    std::vector<uint8_t> back(64);
    SessionDecipher(viaObjects.data(), back.data(), kSessionKey, back.size());
    EXPECT_EQ(back, plain);
    // Source and destination are the same buffer, so the decipher must work in place.
    SessionDecipher(viaObjects.data(), viaObjects.data(), kSessionKey, 64);  // in place
    EXPECT_EQ(viaObjects, plain);
}

// One padding row: an APDU length and the wire length EncryptApdu must report for it.
struct PadCase {
    size_t apduLength;
    size_t wireLength;
};

TEST(SecureMessaging, CommandsArePaddedToMultiplesOf64) {
    TestableToken token;
    token.SetSessionKey(kSessionKey);
    // Worked rows: 5 and 63 round up to one 64-byte unit; 64 goes to 128, so a full unit still
    // gets padding; 65 gives 128; 4102 lies past 64*64=4096 and gives 65*64=4160.
    for (PadCase c : {PadCase{5, 64}, PadCase{63, 64}, PadCase{64, 128}, PadCase{65, 128},
                      PadCase{4102, 4160}}) {
        // The output has room for the APDU plus one more 64-byte unit, the most padding can add
        // here.
        std::vector<uint8_t> apdu = Sequence(c.apduLength), out(c.apduLength + 64);
        // A first byte of 0x80 differs from the key-exchange header's first byte, so every row
        // takes the enciphered path.
        apdu[0] = 0x80;  // not the key-exchange header
        CK_ULONG outLength = 0;
        // EncryptApdu signals success with 1, not CKR_OK.
        ASSERT_EQ(token.EncryptApdu(apdu.data(), apdu.size(), out.data(), &outLength), 1);
        ASSERT_EQ(outLength, c.wireLength) << c.apduLength;
        out.resize(outLength);
        std::vector<uint8_t> opened;
        // OpenCommand is the token-side inverse; getting the exact APDU back shows the padding is
        // removed with nothing lost.
        ASSERT_TRUE(vtoken::SessionCipher::OpenCommand(kSessionKey, out, &opened));
        EXPECT_EQ(opened, apdu);
    }
}

TEST(SecureMessaging, KeyExchangeAndKeylessCommandsTravelPlain) {
    // The key-exchange header; even with a session key set, it must leave unchanged at its own
    // length of 5.
    const uint8_t exchange[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
    uint8_t out[128];
    CK_ULONG outLength = 0;
    TestableToken keyed;
    keyed.SetSessionKey(kSessionKey);
    ASSERT_EQ(keyed.EncryptApdu(exchange, 5, out, &outLength), 1);
    EXPECT_EQ(outLength, 5u);
    EXPECT_EQ(0, memcmp(out, exchange, 5));

    // No session key is set, so this command also passes through untouched.
    TestableToken keyless;
    const uint8_t command[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    ASSERT_EQ(keyless.EncryptApdu(command, 5, out, &outLength), 1);
    EXPECT_EQ(outLength, 5u);
    EXPECT_EQ(0, memcmp(out, command, 5));
}

// One unpadding row: the deciphered answer, whether UnpadDecApdu accepts it, and what it must
// yield.
struct UnpadCase {
    std::vector<uint8_t> plain;  // deciphered form (enciphered before the call)
    bool accepted;
    std::vector<uint8_t> answer;
};

TEST(SecureMessaging, AnswersAreUnpadded) {
    // Rows: a status word then 0x80 and zeros; the same across two blocks; zeros before the 0x80
    // are kept, so only the trailing 0x80-then-zeros tail is cut; rejected are 0x81 in place of
    // 0x80, a block with no 0x80 at all, and a nonzero byte after the 0x80.
    const UnpadCase cases[] = {
        {{0x90, 0x00, 0x80, 0, 0, 0, 0, 0}, true, {0x90, 0x00}},
        {{1, 2, 3, 4, 5, 6, 0x90, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0},
         true,
         {1, 2, 3, 4, 5, 6, 0x90, 0x00}},
        {{0x00, 0x90, 0x00, 0x00, 0x80, 0, 0, 0}, true, {0x00, 0x90, 0x00, 0x00}},
        {{0x90, 0x00, 0x81, 0, 0, 0, 0, 0}, false, {}},
        {{0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
        {{0x90, 0x00, 0x80, 0, 0, 0, 0, 0x01}, false, {}},
    };
    TestableToken token;
    token.SetSessionKey(kSessionKey);
    for (const UnpadCase& c : cases) {
        // Each plain form is whole 8-byte blocks, so enciphering it gives what a keyed token would
        // send.
        std::vector<uint8_t> wire = vtoken::SessionCipher::Encipher(kSessionKey, c.plain);
        std::vector<uint8_t> out(wire.size());
        CK_ULONG outLength = 0;
        int done = token.UnpadDecApdu(wire.data(), wire.size(), out.data(), &outLength);
        // Only success (1) versus anything else is checked; the value on rejection is not.
        EXPECT_EQ(done == 1, c.accepted);
        if (c.accepted) {
            out.resize(outLength);
            EXPECT_EQ(out, c.answer);
        }
    }
    // A bare status word is not a multiple of 8 and passes as it is.
    const uint8_t bare[2] = {0x6A, 0x82};
    uint8_t out[2];
    CK_ULONG outLength = 0;
    EXPECT_EQ(token.UnpadDecApdu(bare, 2, out, &outLength), 1);
    EXPECT_EQ(outLength, 2u);
    EXPECT_EQ(out[0], 0x6A);
    // The token's own sealing is what the driver opens.
    std::vector<uint8_t> answer = Sequence(37);
    // 37 bytes seal to 40: one 0x80 marker plus two zeros reach the next multiple of 8.
    std::vector<uint8_t> sealed = vtoken::SessionCipher::SealAnswer(kSessionKey, answer);
    EXPECT_EQ(sealed.size(), 40u);
    std::vector<uint8_t> opened(sealed.size());
    ASSERT_EQ(token.UnpadDecApdu(sealed.data(), sealed.size(), opened.data(), &outLength), 1);
    opened.resize(outLength);
    EXPECT_EQ(opened, answer);
}

TEST(KeyExchange, TestKeyPairMatchesTheConfiguredPublicKey) {
    // The built-in key must be valid before its Answer is used.
    ASSERT_TRUE(vtoken::KeyExchangeKey::BuiltIn().IsValid());
    const ModuleConfig& config = GetModuleConfig();
    std::vector<uint8_t> answer;
    // Answer gives the token's private-key result for the session key; 128 bytes means a 1024-bit
    // modulus.
    ASSERT_TRUE(vtoken::KeyExchangeKey::BuiltIn().Answer(kSessionKey, &answer));
    ASSERT_EQ(answer.size(), 128u);
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    // Builds the public key from the module config: a 128-byte big-endian modulus and a 4-byte
    // exponent; mbedtls_rsa_complete then fills the derived fields.
    ASSERT_EQ(mbedtls_rsa_import_raw(&rsa, config.keyExchangeModulus, 128, nullptr, 0, nullptr, 0,
                                     nullptr, 0, config.keyExchangeExponent, 4),
              0);
    ASSERT_EQ(mbedtls_rsa_complete(&rsa), 0);
    uint8_t result[128];
    // The raw public operation undoes the private answer without removing padding; the session key
    // in the first 8 bytes shows the built-in pair matches the configured public key.
    ASSERT_EQ(mbedtls_rsa_public(&rsa, answer.data(), result), 0);
    mbedtls_rsa_free(&rsa);
    EXPECT_EQ(0, memcmp(result, kSessionKey, 8));
}

// B^d mod N under the test key pair: what a token answers for the 128-byte block B.
std::vector<uint8_t> RawPrivate(const std::vector<uint8_t>& block) {
    // If the PEM file or key cannot be read, the context or a step fails and an empty vector is
    // returned, which callers catch by asserting the size.
    BIO* bio = BIO_new_file(HM_KEX_TEST_KEY_PEM, "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::vector<uint8_t> out(128);
    size_t length = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // RSA_NO_PADDING makes the decrypt a bare B^d mod N, so the block must be exactly
    // modulus-sized.
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? out : std::vector<uint8_t>();
}

// A display token whose key-exchange answer is scripted.
class KeyExchangeToken : public CTokenc7kVAZO {
public:
    KeyExchangeToken() : CTokenc7kVAZO(nullptr, "00000001", 0) {}
    using CTokenc7kVAZO::Transmit;
    // Every device exchange is answered with the scripted bytes and status; the command and the
    // remaining parameters are ignored.
    uint16_t Transmit(const ApduCommand&, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG, bool) override {
        // A buffer too small for the answer gets kBufferTooSmall and no copy.
        if (*responseLength < answer.size()) return sw::kBufferTooSmall;
        std::copy(answer.begin(), answer.end(), response);
        *responseLength = answer.size();
        return status;
    }
    std::vector<uint8_t> answer;
    uint16_t status = sw::kSuccess;
};

TEST(KeyExchange, OnlyAnAnswerOpeningTo01AgreesAKey) {
    // A 128-byte block of 0x3C with a chosen lead byte; RawPrivate of it is what a token holding
    // the test key would answer.
    auto block = [](uint8_t lead) {
        std::vector<uint8_t> b(128, 0x3C);
        b[0] = lead;
        return b;
    };
    const std::vector<uint8_t> good = RawPrivate(block(0x01));
    ASSERT_EQ(good.size(), 128u);
    // Rows: only a block opening to 0x01 yields a key; other lead bytes, a value not below the
    // modulus and answers one byte short or long give CKR_DEVICE_ERROR; a refusing status does
    // too, the vendor status maps to kVendorErrorRv, and kNoEncryption returns CKR_OK with no key.
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        uint16_t status;
        CK_RV expected;
        bool keyed;
    } cases[] = {
        {"opens to 01", good, sw::kSuccess, CKR_OK, true},
        {"opens to 02", RawPrivate(block(0x02)), sw::kSuccess, CKR_DEVICE_ERROR, false},
        {"opens to 00", RawPrivate(block(0x00)), sw::kSuccess, CKR_DEVICE_ERROR, false},
        {"not below the modulus", std::vector<uint8_t>(128, 0xFF), sw::kSuccess, CKR_DEVICE_ERROR,
         false},
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), sw::kSuccess,
         CKR_DEVICE_ERROR, false},
        {"one byte long", [&] { auto v = good; v.push_back(0); return v; }(), sw::kSuccess,
         CKR_DEVICE_ERROR, false},
        {"refused", {}, 0x6A86, CKR_DEVICE_ERROR, false},
        {"vendor failure", {}, sw::kVendorError, kVendorErrorRv, false},
        {"token without encryption", {}, sw::kNoEncryption, CKR_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh token for each row, so no session key carries over between rows.
        KeyExchangeToken token;
        token.answer = c.answer;
        token.status = c.status;
        EXPECT_EQ(token.deKey(), c.expected);
        EXPECT_EQ(token.Channel().HasSessionKey(), c.keyed);
        if (c.keyed) {
            uint8_t key[8];
            token.Channel().CopySessionKey(key);
            // The agreed key is the opened block's first 8 bytes: 0x01 followed by seven 0x3C.
            const std::vector<uint8_t> expected = block(0x01);
            EXPECT_EQ(std::vector<uint8_t>(key, key + 8),
                      std::vector<uint8_t>(expected.begin(), expected.begin() + 8));
        }
    }
}

}  // namespace
