// The display token's applet, fed plain APDUs as the transport hands them over.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include <mbedtls/des.h>

#include "runtime/ModuleConfig.h"
#include "tests/common/OpenSslCheck.h"
#include "vtoken/card/CardSecrets.h"
#include "vtoken/card/DisplayTokenApplet.h"

namespace {

using hmtest::Bytes;
using hmtest::Cat;
using hmtest::Hex;
using hmtest::KeyParam;
using hmtest::RsaVerify;
using hmtest::Sm2Public;
using hmtest::Sm2VerifyMessage;
using hmtest::Sm2Z;
using hmtest::Str;

// The token lays out key numbers least significant byte first, while OpenSSL's BN_bin2bn and the
// parameter helpers work most significant byte first; this flips a byte string from one order to
// the other.
Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// One card response split up: everything before the last two bytes is data, and the last two bytes
// are the status word.
struct Answer {
    Bytes data;
    uint16_t sw = 0;
};

// APDU in the driver's byte form: 1-byte Lc up to 255, else 00 hi lo; Le likewise.
Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {},
           size_t le = 0) {
    // Builds the APDU the way the driver does. For example, 300 data bytes get Lc 00 01 2C, and an
    // Le of 256 becomes 00 01 00 rather than a one-byte 00. A short Lc can therefore still be
    // followed by an extended Le, the mixed form the parser test covers.
    Bytes a = {cla, ins, p1, p2};
    if (!data.empty()) {
        if (data.size() < 256)
            a.push_back(static_cast<uint8_t>(data.size()));
        else
            a.insert(a.end(), {0x00, static_cast<uint8_t>(data.size() >> 8),
                               static_cast<uint8_t>(data.size())});
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le > 0) {
        if (le < 256)
            a.push_back(static_cast<uint8_t>(le));
        else
            a.insert(a.end(), {0x00, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)});
    }
    // A command with neither data nor Le still gets a fifth byte 00, which ParseApdu reads as Le
    // 0, as the {80 EA 00 02 00} case in its test shows.
    if (data.empty() && le == 0) a.push_back(0x00);
    return a;
}

class CardAppletTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test starts from a fresh applet with
    // default PIN, counters and files.
    std::unique_ptr<vtoken::CardApplet> card = vtoken::CreateDisplayTokenApplet();

    Answer Send(const Bytes& apdu) {
        Bytes r = card->Process(apdu);
        EXPECT_GE(r.size(), 2u);
        Answer a;
        // The status word is big-endian in the last two bytes, so a reply ending 90 00 gives
        // 0x9000. EXPECT_GE only records a short reply as a failure; it does not stop the test.
        a.sw = static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
        a.data.assign(r.begin(), r.end() - 2);
        return a;
    }
    uint16_t SwOf(const Bytes& apdu) { return Send(apdu).sw; }

    // The PIN block as the driver builds it: masked with the challenge, RSA under the auth key.
    Bytes PinBlock(const Bytes& data) {
        // Reads the auth public key in the token's layout and parses it exactly as RsaPublic below
        // does. Then it takes an 8-byte challenge that masks the PIN bytes.
        Answer key = Send(Apdu(0x80, 0xE6, 0x2F, 0x01));
        EXPECT_EQ(key.sw, 0x9000);
        size_t l1 = key.data[1];
        Bytes e = Reversed(Bytes(key.data.begin() + 2, key.data.begin() + 2 + l1));
        size_t l2 = key.data[4 + l1] << 8 | key.data[5 + l1];
        Bytes n = Reversed(Bytes(key.data.begin() + 6 + l1, key.data.begin() + 6 + l1 + l2));
        Answer ch = Send(Apdu(0x00, 0x84, 0x00, 0x00, {}, 8));
        EXPECT_EQ(ch.data.size(), 8u);
        // The 128-byte block has the shape 00 01 FF..FF 00 followed by the masked data. For a
        // 6-byte PIN the zero separator lands at index 121 and the data fills 122..127, each byte
        // XORed with challenge[i % 8]. The fixed size of 128 matches the 1024-bit auth key.
        Bytes block(128, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[127 - data.size()] = 0x00;
        for (size_t i = 0; i < data.size(); ++i)
            block[128 - data.size() + i] = data[i] ^ ch.data[i % 8];
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *m = BN_bin2bn(block.data(), 128, nullptr),
               *bn = BN_bin2bn(n.data(), n.size(), nullptr),
               *be = BN_bin2bn(e.data(), e.size(), nullptr), *c = BN_new();
        // Plain modular exponentiation m^e mod n with no OpenSSL padding step, because the padding
        // is already in the block. The result is zero-padded back to 128 bytes.
        BN_mod_exp(c, m, be, bn, ctx);
        Bytes out(128);
        BN_bn2binpad(c, out.data(), 128);
        BN_free(m), BN_free(bn), BN_free(be), BN_free(c), BN_CTX_free(ctx);
        return out;
    }
    uint16_t Verify(const std::string& pin) {
        return SwOf(Apdu(0x84, 0x20, 0x0B, 0x11, PinBlock(Str(pin))));
    }
    void Login() { ASSERT_EQ(Verify(vtoken::GetCardSecrets().defaultUserPin), 0x9000); }
    // Asks for the PIN counter byte. The high nibble is the maximum number of tries and the low
    // nibble the tries left, as the next test's checks show.
    uint8_t RetryByte() { return Send(Apdu(0x80, 0xFC, 0x04, 0x00, {0x11, 0x0B}, 1)).data.at(0); }
};

// Select by name (P1 04) accepts only the padded application name. The PKCS#15 identifier and the
// other name are refused.
TEST_F(CardAppletTest, ApplicationsAndFiles) {
    const Bytes pki = Cat(Str("QUILLMARK-VZPK"), {0, 0});
    EXPECT_EQ(SwOf(Apdu(0x00, 0xA4, 0x04, 0x00, pki)), 0x9000);
    EXPECT_NE(SwOf(Apdu(0x00, 0xA4, 0x04, 0x00,
                        Cat(Hex("A000000063"), Cat(Str("PKCS-15"), Bytes(4, 0))))),
              0x9000);
    EXPECT_NE(SwOf(Apdu(0x00, 0xA4, 0x04, 0x00, Cat(Hex("A000000003869807 03"), Bytes(7, 0)))),
              0x9000);

    Answer sel = Send(Apdu(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x01}));
    ASSERT_EQ(sel.sw, 0x9000);
    // Selecting A001 answers its size big-endian: 0x01DA = 474 bytes.
    EXPECT_EQ(sel.data, Hex("01DA"));
    Answer head = Send(Apdu(0x80, 0xB0, 0x00, 0x00, {}, 232));
    ASSERT_EQ(head.sw, 0x9000);
    EXPECT_EQ(Bytes(head.data.begin(), head.data.begin() + 4), Str("VZFS"));
    // The 8-byte serial must show up as 16 uppercase hex characters in two places: the second half
    // of the 32-byte identity reply, and bytes 58..73 of the A001 header.
    Answer serial = Send(Apdu(0x80, 0xEA, 0x00, 0x00, {}, 8));
    Answer id = Send(Apdu(0x80, 0xFC, 0x02, 0x00, {}, 0x20));
    ASSERT_EQ(id.data.size(), 32u);
    char hex[17];
    for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", serial.data[i]);
    EXPECT_EQ(std::string(id.data.begin() + 16, id.data.end()), std::string(hex));
    EXPECT_EQ(std::string(head.data.begin() + 58, head.data.begin() + 74), std::string(hex));
    // P1 P2 form the read offset: 0x01D0 = 464. Reading 10 bytes ends exactly at 474, and 11 would
    // run one byte over.
    EXPECT_EQ(Send(Apdu(0x80, 0xB0, 0x01, 0xD0, {}, 10)).sw, 0x9000);  // 464 + 10 = 474
    EXPECT_EQ(SwOf(Apdu(0x80, 0xB0, 0x01, 0xD0, {}, 11)), 0x6B00);     // past the end

    // A002 round trip; A003 only after the user PIN.
    ASSERT_EQ(SwOf(Apdu(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x02})), 0x9000);
    Bytes chunk(232);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    // The write at offset 0x0100 = 256 is read back from the same offset.
    EXPECT_EQ(SwOf(Apdu(0x80, 0xD6, 0x01, 0x00, chunk)), 0x9000);
    EXPECT_EQ(Send(Apdu(0x80, 0xB0, 0x01, 0x00, {}, 232)).data, chunk);
    ASSERT_EQ(SwOf(Apdu(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x03})), 0x9000);
    // While A003 is selected, reads and writes give 6982 until the user PIN is verified.
    EXPECT_EQ(SwOf(Apdu(0x80, 0xB0, 0x00, 0x00, {}, 16)), 0x6982);
    EXPECT_EQ(SwOf(Apdu(0x80, 0xD6, 0x00, 0x00, {1, 2})), 0x6982);
    Login();
    // A003 is selected again after Login before being written.
    ASSERT_EQ(SwOf(Apdu(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x03})), 0x9000);
    EXPECT_EQ(SwOf(Apdu(0x80, 0xD6, 0x00, 0x00, {1, 2})), 0x9000);
    EXPECT_EQ(Send(Apdu(0x80, 0xB0, 0x00, 0x00, {}, 2)).data, Bytes({1, 2}));
    // A file id the card lacks gives 6A82, file not found.
    EXPECT_EQ(SwOf(Apdu(0x00, 0xA4, 0x00, 0x00, {0xB0, 0x07})), 0x6A82);
}

TEST_F(CardAppletTest, PinRetryCounterBlockAndChange) {
    const std::string right = vtoken::GetCardSecrets().defaultUserPin;
    const uint8_t max = vtoken::GetCardSecrets().pinMaxTries;
    EXPECT_EQ(RetryByte(), max << 4 | max);
    // A wrong PIN reports the tries left in the low nibble of 63Cx and lowers the counter's low
    // nibble to match.
    EXPECT_EQ(Verify("000000"), 0x63C0 | (max - 1));
    EXPECT_EQ(RetryByte(), max << 4 | (max - 1));
    EXPECT_EQ(Verify("12"), 0x6400);  // length out of range costs no try
    EXPECT_EQ(Verify(right), 0x9000);
    // A correct PIN brings the counter back to max.
    EXPECT_EQ(RetryByte(), max << 4 | max);

    // Change: old length, old PIN, new length, new PIN.
    Bytes change =
        Cat(Cat({static_cast<uint8_t>(right.size())}, Str(right)), Cat({8}, Str("24681357")));
    EXPECT_EQ(SwOf(Apdu(0x84, 0x24, 0x0B, 0x11, PinBlock(change))), 0x9000);
    // After the change, the old PIN is a wrong PIN and costs a try.
    EXPECT_EQ(Verify(right), 0x63C0 | (max - 1));
    EXPECT_EQ(Verify("24681357"), 0x9000);

    // The loop starts at max because the correct verify just above restored the counter. Each
    // wrong try reports i-1 left, so the last one reports 63C0.
    for (int i = max; i > 0; --i) EXPECT_EQ(Verify("99999999"), 0x63C0 | (i - 1));
    // With no tries left, even the right PIN gets 6983, and the counter's low nibble stays 0.
    EXPECT_EQ(Verify("24681357"), 0x6983);
    EXPECT_EQ(RetryByte(), max << 4);

    // A block that does not open under the auth key is refused.
    EXPECT_EQ(SwOf(Apdu(0x84, 0x20, 0x0B, 0x11, Bytes(128, 0x11))), 0x6A80);
}

TEST_F(CardAppletTest, FormatRestoresApplicationAndSetsPin) {
    Login();
    ASSERT_EQ(SwOf(Apdu(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x02})), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x80, 0xD6, 0x00, 0x00, {9, 9, 9})), 0x9000);
    // Format block: the application name with two zero bytes, then 0x11, then 6, which is the
    // length of the new PIN "135790" that follows.
    Bytes fmt = Cat(Cat(Str("QUILLMARK-VZPK"), {0, 0, 0x11, 6}), Str("135790"));
    EXPECT_EQ(SwOf(Apdu(0x84, 0x3E, 0x00, 0x00, PinBlock(fmt))), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x02})), 0x9000);
    // Format wipes A002 back to zeros, undoing the 9 9 9 written above.
    EXPECT_EQ(Send(Apdu(0x80, 0xB0, 0x00, 0x00, {}, 3)).data, Bytes(3, 0));
    // Only the 63Cx family is checked, because how many tries format grants is not fixed here.
    EXPECT_EQ(Verify(vtoken::GetCardSecrets().defaultUserPin) & 0xFFF0, 0x63C0);
    EXPECT_EQ(Verify("135790"), 0x9000);
}

// The public key from the token's own layout: e and n with their lengths, least significant
// byte first.
EVP_PKEY* RsaPublic(const Bytes& layout) {
    // The parse offsets come from this layout. With l1 = 3, e fills bytes 2..4, n's big-endian
    // length sits at bytes 7 and 8, and n starts at byte 9. Byte 0 and the two bytes after e are
    // not read.
    size_t l1 = layout[1];
    Bytes e = Reversed(Bytes(layout.begin() + 2, layout.begin() + 2 + l1));
    size_t l2 = layout[4 + l1] << 8 | layout[5 + l1];
    Bytes n = Reversed(Bytes(layout.begin() + 6 + l1, layout.begin() + 6 + l1 + l2));
    return hmtest::RsaPublic(n, e);
}

Bytes Sha256(const Bytes& m) {
    Bytes d(32);
    EVP_Digest(m.data(), m.size(), d.data(), nullptr, EVP_sha256(), nullptr);
    return d;
}

TEST_F(CardAppletTest, RsaKeysSignPlainAndTransaction) {
    // Key generation needs the user PIN.
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, {0x84, 0x02, 0x03, 0x23})), 0x9000);
    // The environment can be set without a login, but key generation before the user PIN gives
    // 6982.
    EXPECT_EQ(SwOf(Apdu(0x00, 0x46, 0x00, 0x00, {0x08, 0x00})), 0x6982);
    Login();
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, {0x84, 0x02, 0x03, 0x23})), 0x9000);
        // The data carries the key size big-endian in bits over 256: 1024 gives 04 00 and 2048
        // gives 08 00.
        ASSERT_EQ(SwOf(Apdu(0x00, 0x46, 0x00, 0x00, {static_cast<uint8_t>(bits >> 8), 0x00})),
                  0x9000);
        Answer pub = Send(Apdu(0x80, 0xE6, 0x2B, 0x03));
        ASSERT_EQ(pub.sw, 0x9000);
        EVP_PKEY* key = RsaPublic(pub.data);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key), bits);

        const Bytes msg = Str("pay 100 to Alice");
        ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x41, 0xB6, {0x80, 0x01, 0xF2, 0x84, 0x02, 0x03, 0x23})),
                  0x9000);
        // Plain signing is in two steps: the SHA-256 digest goes in with 2A 90 81, and 2A 9E
        // returns a signature of bits/8 bytes (128 or 256) that OpenSSL checks against the
        // message.
        ASSERT_EQ(SwOf(Apdu(0x00, 0x2A, 0x90, 0x81, Sha256(msg))), 0x9000);
        Answer sig = Send(Apdu(0x00, 0x2A, 0x9E, 0x00, {}, bits / 8));
        ASSERT_EQ(sig.sw, 0x9000);
        EXPECT_TRUE(RsaVerify(key, EVP_sha256(), msg, sig.data));
        EVP_PKEY_free(key);
    }
    // Both requests give 6A88: key id 0A is beyond the highest slot, and slot 05 has never had a
    // key.
    EXPECT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, {0x84, 0x02, 0x0A, 0x23})), 0x6A88);  // kid past 09
    EXPECT_EQ(SwOf(Apdu(0x80, 0xE6, 0x2B, 0x05)), 0x6A88);                            // empty slot

    // Transaction: data chained with CLA 10, closed by the digest; 9001, button, fetch.
    EVP_PKEY* key = RsaPublic(Send(Apdu(0x80, 0xE6, 0x2B, 0x03)).data);
    const std::string xml =
        "<?xml version=\"1.0\"?><SignData><TradeType>Pay</TradeType></SignData>";
    // The data is 1500 leading spaces plus the XML. Sending it in two chained parts, 1024 bytes
    // and then the rest, exercises the CLA 10 chaining across more than one command.
    Bytes data = Str(std::string(1500, ' ') + xml);
    auto signTransaction = [&](const Bytes& digest) {
        EXPECT_EQ(SwOf(Apdu(0x00, 0x22, 0x41, 0xB6, {0x80, 0x01, 0xF2, 0x84, 0x02, 0x03, 0x23})),
                  0x9000);
        EXPECT_EQ(SwOf(Apdu(0x10, 0x2A, 0x90, 0x80, Bytes(data.begin(), data.begin() + 1024))),
                  0x9000);
        EXPECT_EQ(SwOf(Apdu(0x10, 0x2A, 0x90, 0x80, Bytes(data.begin() + 1024, data.end()))),
                  0x9000);
        return SwOf(Apdu(0x00, 0x2A, 0x90, 0x80, digest));
    };
    // The closing command's digest must match the card's own hash of the chained data; the digest
    // of other bytes gives 6A80.
    ASSERT_EQ(signTransaction(Sha256(Str("other"))), 0x6A80);  // digest of other data
    ASSERT_EQ(signTransaction(Sha256(data)), 0x9000);
    // 9001 means the signature waits for a button. Each 80 36 poll answers a state byte followed
    // by the status the result will carry, and 80 38 then fetches the signature over the whole
    // data.
    ASSERT_EQ(SwOf(Apdu(0x00, 0x2A, 0x9E, 0x00, {}, 256)), 0x9001);
    Answer poll = Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3));
    EXPECT_EQ(poll.data, Hex("019000"));
    Answer sig = Send(Apdu(0x80, 0x38, 0x00, 0x00));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(RsaVerify(key, EVP_sha256(), data, sig.data));
    std::string shown;
    ASSERT_TRUE(card->Control({"display"}, shown));
    // The display shows the XML without the padding spaces that came before it.
    EXPECT_EQ(shown, xml.substr(0, xml.size()));

    // Manual buttons: waiting, then cancel; nothing to fetch afterwards.
    std::string reply;
    ASSERT_TRUE(card->Control({"buttons", "manual"}, reply));
    ASSERT_EQ(signTransaction(Sha256(data)), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x2A, 0x9E, 0x00, {}, 256)), 0x9001);
    // In manual mode, polls report 00 while nothing has been pressed.
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("009000"));
    ASSERT_TRUE(card->Control({"press", "cancel", "2"}, reply));
    // After the cancel press, the next two polls still report 00 and the third reports 08. No
    // signature can be fetched afterwards.
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("009000"));
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("009000"));
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("089000"));
    EXPECT_NE(SwOf(Apdu(0x80, 0x38, 0x00, 0x00)), 0x9000);
    EVP_PKEY_free(key);
}

TEST_F(CardAppletTest, RsaImportAndRawDecipher) {
    Login();
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_NE(pkey, nullptr);
    Bytes n = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_N, 256);
    // n goes to the card in reversed byte order and split in two: the first 64 bytes inside the
    // environment data, and the remaining 192 with INS 46, P1 0B. 64 + 192 covers all 256 bytes of
    // a 2048-bit modulus.
    Bytes rn = Reversed(n);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8,
                        Cat(Hex("830204 2B8940"), Bytes(rn.begin(), rn.begin() + 64)))),
              0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x46, 0x0B, 0x00, Bytes(rn.begin() + 64, rn.end()))), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, Hex("8302042B"))), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x46, 0x0D, 0x00, Hex("010001"))), 0x9000);
    const char* items[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The five CRT parts p, q, dp, dq and qinv, each 128 bytes and reversed, go in with P1 1..5 in
    // that order. Each one is preceded by its own environment command.
    for (uint8_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, Hex("84020423"))), 0x9000);
        ASSERT_EQ(SwOf(Apdu(0x00, 0x46, i, 0x00, Reversed(KeyParam(pkey, items[i - 1], 128)))),
                  0x9000);
    }
    Answer pub = Send(Apdu(0x80, 0xE6, 0x2B, 0x04));
    ASSERT_EQ(pub.sw, 0x9000);
    // The public key read back must end with the imported modulus, still in reversed order.
    EXPECT_EQ(Reversed(Bytes(pub.data.end() - 256, pub.data.end())), n);

    // Raw private operation: encrypt with OpenSSL (PKCS#1), decipher on the card.
    const Bytes secret = Str("session key 0123");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    size_t clen = 256;
    Bytes c(256);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, c.data(), &clen, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    // The decipher is raw. The card returns the full 256-byte decrypted block, PKCS#1 v1.5 padding
    // included, so the test checks the leading 00 02 and finds the secret in the last bytes.
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x81, 0xB8, Hex("80018084020423"))), 0x9000);
    Answer m = Send(Apdu(0x00, 0x2A, 0x80, 0x86, c));
    ASSERT_EQ(m.sw, 0x9000);
    ASSERT_EQ(m.data.size(), 256u);
    EXPECT_EQ(Bytes(m.data.end() - secret.size(), m.data.end()), secret);
    EXPECT_EQ(m.data[0], 0x00);
    EXPECT_EQ(m.data[1], 0x02);

    // With confirmation on: 9001, the press announces 6982, 80 5E fetches.
    std::string reply;
    ASSERT_TRUE(card->Control({"confirm", "all"}, reply));
    ASSERT_EQ(SwOf(Apdu(0x00, 0x2A, 0x80, 0x86, c)), 0x9001);
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("016982"));
    // The fetched result is the same raw block as the unconfirmed decipher.
    EXPECT_EQ(Send(Apdu(0x80, 0x5E, 0x00, 0x00)).data, m.data);
    EVP_PKEY_free(pkey);
}

TEST_F(CardAppletTest, Sm2SignVerifyEncryptDecrypt) {
    Login();
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, Hex("8302061B"))), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x46, 0x00, 0x00, Hex("0100"))), 0x9000);
    Answer pub = Send(Apdu(0x80, 0xE6, 0x1B, 0x06));
    ASSERT_EQ(pub.sw, 0x9000);
    // 69 bytes are a 4-byte header followed by the 65-byte uncompressed point: 04, then x and y of
    // 32 bytes each. So the point starts at offset 4.
    ASSERT_EQ(pub.data.size(), 69u);
    ASSERT_EQ(Bytes(pub.data.begin(), pub.data.begin() + 5), Hex("5182004104"));
    Bytes point(pub.data.begin() + 4, pub.data.end());
    EVP_PKEY* key = Sm2Public(point);
    ASSERT_NE(key, nullptr);

    // Transaction path: Z || M chained, signed over SM3(Z || M).
    const Bytes msg = Str("<SignData><TradeType>T</TradeType></SignData>");
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x41, 0xB6, Hex("80015284020613"))), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x2A, 0x90, 0x80, Cat(Sm2Z(point), msg))), 0x9000);
    // The SM2 transaction path works like the RSA one, 9001 and then poll and fetch, but here the
    // card is given Z || M and hashes it itself.
    ASSERT_EQ(SwOf(Apdu(0x00, 0x2A, 0x9E, 0x00, {}, 64)), 0x9001);
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("019000"));
    Answer sig = Send(Apdu(0x80, 0x38, 0x00, 0x00));
    ASSERT_EQ(sig.data.size(), 64u);
    EXPECT_TRUE(Sm2VerifyMessage(key, msg, sig.data));

    // Verification on the card over the digest e.
    Bytes e(32);
    Bytes ze = Cat(Sm2Z(point), msg);
    EVP_Digest(ze.data(), ze.size(), e.data(), nullptr, EVP_sm3(), nullptr);
    auto verifyOnCard = [&](const Bytes& s) {
        EXPECT_EQ(SwOf(Apdu(0x00, 0x22, 0x81, 0xB6, Hex("80015283020 61B"))), 0x9000);
        EXPECT_EQ(SwOf(Apdu(0x00, 0x2A, 0x90, 0x81, e)), 0x9000);
        return SwOf(Apdu(0x00, 0x2A, 0x00, 0xA8, Cat({0x9E, 64}, s)));
    };
    EXPECT_EQ(verifyOnCard(sig.data), 0x9000);
    Bytes bad = sig.data;
    // Flipping one bit of the signature must make the on-card check fail.
    bad[10] ^= 1;
    EXPECT_NE(verifyOnCard(bad), 0x9000);

    // Encrypt then decrypt; a changed C3 is refused.
    const Bytes plain = Str("thirty-two bytes of secret data!");
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x41, 0xB8, Hex("8001C08302061B"))), 0x9000);
    Answer c = Send(Apdu(0x00, 0x2A, 0x86, 0x80, plain));
    ASSERT_EQ(c.sw, 0x9000);
    // For 32 bytes of plain text the ciphertext is 1 + 64 + 32 + 32 = 129 bytes, starting with the
    // 04 of the point.
    ASSERT_EQ(c.data.size(), 1 + 64 + 32 + plain.size());
    EXPECT_EQ(c.data[0], 0x04);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x81, 0xB8, Hex("8001C084020613"))), 0x9000);
    Answer p = Send(Apdu(0x00, 0x2A, 0x80, 0x86, c.data));
    ASSERT_EQ(p.sw, 0x9000);
    EXPECT_EQ(p.data, plain);
    Bytes tampered = c.data;
    // Byte 70 lies in bytes 65..96, the 32 bytes right after the 65-byte point.
    tampered[70] ^= 0x01;
    EXPECT_EQ(SwOf(Apdu(0x00, 0x2A, 0x80, 0x86, tampered)), 0x6A80);
    EVP_PKEY_free(key);
}

TEST_F(CardAppletTest, Sm3StandardExamples) {
    struct Case {
        Bytes data;
        std::string digest;
    } cases[] = {
        {Str("abc"), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        {[] {
             Bytes b;
             for (int i = 0; i < 16; ++i) b = Cat(b, Str("abcd"));
             return b;
         }(),
         "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
    };
    for (const Case& c : cases) {
        // The data is split after its first byte, so the hash must carry state across chained CLA
        // 10 commands. Both cases are fed the same way: "abc", and "abcd" repeated to 64 bytes.
        ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xAA, Hex("800152"))), 0x9000);
        ASSERT_EQ(SwOf(Apdu(0x10, 0x2D, 0x83, 0x86, Bytes(c.data.begin(), c.data.begin() + 1))),
                  0x9000);
        ASSERT_EQ(SwOf(Apdu(0x10, 0x2D, 0x83, 0x86, Bytes(c.data.begin() + 1, c.data.end()))),
                  0x9000);
        // Sent as raw bytes because Apdu cannot build this form: the header followed by 00 00 00,
        // an extended Le of zero.
        Answer d = Send(Hex("002A9080000000"));
        ASSERT_EQ(d.sw, 0x9000);
        EXPECT_EQ(d.data, Hex(c.digest));
    }
}

TEST_F(CardAppletTest, SymmetricStandInAndKeyWrites) {
    // With Le 1 and no data, INS 40 and INS 42 each answer the single byte 00.
    EXPECT_EQ(Send(Apdu(0x00, 0x40, 0x00, 0x00, {}, 1)).data, Bytes({0x00}));
    EXPECT_EQ(Send(Apdu(0x00, 0x42, 0x00, 0x00, {}, 1)).data, Bytes({0x00}));
    const Bytes key(16, 0x2B), data(64, 0x5A);
    // The key comes first in the data, then the text. P1 FD encrypts and FE decrypts, and P2 is
    // the number of 16-byte blocks: 64 / 16 = 4, so 5 is refused. With CLA 00, equal plain blocks
    // give equal cipher blocks.
    Answer enc = Send(Apdu(0x00, 0x40, 0xFD, 4, Cat(key, data)));
    ASSERT_EQ(enc.sw, 0x9000);
    ASSERT_EQ(enc.data.size(), 64u);
    EXPECT_EQ(Bytes(enc.data.begin(), enc.data.begin() + 16),
              Bytes(enc.data.begin() + 16, enc.data.begin() + 32));
    Answer dec = Send(Apdu(0x00, 0x40, 0xFE, 4, Cat(key, enc.data)));
    EXPECT_EQ(dec.data, data);
    // CLA C0 chains the blocks, so the second cipher block no longer equals the first even though
    // their plain blocks do.
    Answer cbc = Send(Apdu(0xC0, 0x40, 0xFD, 4, Cat(key, data)));
    EXPECT_NE(Bytes(cbc.data.begin() + 16, cbc.data.begin() + 32),
              Bytes(cbc.data.begin(), cbc.data.begin() + 16));
    EXPECT_EQ(Send(Apdu(0xC0, 0x40, 0xFE, 4, Cat(key, cbc.data))).data, data);
    EXPECT_EQ(SwOf(Apdu(0x00, 0x40, 0xFD, 5, Cat(key, data))), 0x6700);  // block count mismatch

    // A key kept on the card (kid 0A) gives the same result as the key in the APDU.
    Login();
    // A 16-byte key behind two zero bytes is stored under kid 0A. P1 29 then encrypts with it and
    // must match the ECB result, while a 32-byte key is refused with 6A80.
    ASSERT_EQ(SwOf(Apdu(0x80, 0x3C, 0x30, 0x0A, Cat({0, 0}, key))), 0x9000);
    EXPECT_EQ(Send(Apdu(0x00, 0x40, 0x29, 4, data, 64)).data, enc.data);
    EXPECT_EQ(SwOf(Apdu(0x80, 0x3C, 0x30, 0x0A, Cat({0, 0}, Bytes(32, 1)))), 0x6A80);

    // SM2 private key write derives the public point.
    Bytes d = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    ASSERT_EQ(SwOf(Apdu(0x80, 0x3C, 0x13, 0x02, Cat(Hex("260F0064820020"), d))), 0x9000);
    Answer pub = Send(Apdu(0x80, 0xE6, 0x1B, 0x02));
    // After the 5-byte header (the same 51 82 00 41 04 as in the SM2 test), bytes 5..36 are the
    // point's x coordinate, derived on the card from the written private key.
    EXPECT_EQ(Bytes(pub.data.begin() + 5, pub.data.begin() + 37),
              Hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
}

TEST_F(CardAppletTest, MfParamMacAndParameters) {
    // The MAC is DES-CBC over the 8-byte block of command header, Lc 06, 3F 00 and the 80 pad,
    // chained from the 8-byte challenge. Because the block is 8 bytes, the loop runs once, and
    // only the first 4 bytes of the result are sent.
    auto mac = [&](const Bytes& challenge) {
        Bytes m = Hex("84EE0000063F0080");
        mbedtls_des_context ctx;
        mbedtls_des_init(&ctx);
        mbedtls_des_setkey_enc(&ctx, GetModuleConfig().mfParamMacKey);
        uint8_t chain[8];
        std::memcpy(chain, challenge.data(), 8);
        for (size_t i = 0; i < m.size(); i += 8) {
            for (int j = 0; j < 8; ++j) chain[j] ^= m[i + j];
            mbedtls_des_crypt_ecb(&ctx, chain, chain);
        }
        mbedtls_des_free(&ctx);
        return Bytes(chain, chain + 4);
    };
    Bytes ch = Send(Apdu(0x00, 0x84, 0x00, 0x00, {}, 8)).data;
    EXPECT_EQ(SwOf(Cat(Hex("84EE0000063F00"), mac(ch))), 0x9000);
    // Each MAC is built over a fresh challenge. The second command also appends a one-byte Le of
    // 02.
    ch = Send(Apdu(0x00, 0x84, 0x00, 0x00, {}, 8)).data;
    EXPECT_EQ(SwOf(Cat(Cat(Hex("84EE0000063F00"), mac(ch)), {0x02})), 0x9000);
    EXPECT_NE(SwOf(Cat(Hex("84EE0000063F00"), Bytes(4, 0))), 0x9000);
    std::string calls;
    card->Control({"mfparam"}, calls);
    // The zero MAC is refused, so only the two good calls are counted.
    EXPECT_EQ(calls, "2");
    EXPECT_EQ(SwOf(Apdu(0x80, 0x52, 0x4D, 0x6B, Hex("01020311 2233"))), 0x9000);
    EXPECT_NE(SwOf(Apdu(0x80, 0x52, 0x4D, 0x6B, Hex("010205 11"))), 0x9000);
}

TEST_F(CardAppletTest, StateSurvivesSaveAndLoad) {
    Login();
    ASSERT_EQ(SwOf(Apdu(0x00, 0x22, 0x01, 0xB8, Hex("8302021B"))), 0x9000);
    ASSERT_EQ(SwOf(Apdu(0x00, 0x46, 0x00, 0x00, Hex("0100"))), 0x9000);
    // A wrong PIN before the save, so that the restored counter can be checked.
    EXPECT_EQ(Verify("000000") & 0xFFF0, 0x63C0);
    Bytes point = Send(Apdu(0x80, 0xE6, 0x1B, 0x02)).data;
    Bytes blob = card->SaveState();

    auto other = vtoken::CreateDisplayTokenApplet();
    // Loading into a separate new applet must bring back both the SM2 key in slot 02 and the
    // lowered PIN counter.
    ASSERT_TRUE(other->LoadState(blob));
    Bytes r = other->Process(Apdu(0x80, 0xE6, 0x1B, 0x02));
    EXPECT_EQ(Bytes(r.begin(), r.end() - 2), point);
    r = other->Process(Apdu(0x80, 0xFC, 0x04, 0x00, {0x11, 0x0B}, 1));
    EXPECT_EQ(r[0] & 0x0F, vtoken::GetCardSecrets().pinMaxTries - 1);

    // Damaged blobs are refused and change nothing.
    for (size_t cut : {size_t{0}, size_t{10}, blob.size() / 2, blob.size() - 1}) {
        EXPECT_FALSE(other->LoadState(Bytes(blob.begin(), blob.begin() + cut)));
    }
    Bytes junk = blob;
    junk[14] ^= 0xFF;  // length of the first file
    EXPECT_FALSE(other->LoadState(junk));
    // Even after the refused loads, the earlier good load still holds.
    r = other->Process(Apdu(0x80, 0xE6, 0x1B, 0x02));
    EXPECT_EQ(Bytes(r.begin(), r.end() - 2), point);
}

TEST_F(CardAppletTest, MalformedCommandsGetErrors) {
    // Two bytes are too short for a header, and the answer is a bare status word with no data.
    EXPECT_EQ(card->Process({0x00, 0xA4}).size(), 2u);
    EXPECT_EQ(SwOf({0x00, 0xA4, 0x00, 0x00, 0x05, 0xA0}), 0x6700);  // Lc past the end
    EXPECT_EQ(SwOf({0x00, 0xA4, 0x00, 0x00, 0x00, 0x02}), 0x6700);  // extended Lc cut short
    EXPECT_EQ(SwOf(Apdu(0x00, 0x99, 0x00, 0x00)), 0x6D00);
    // Computing a signature without a prior 2A environment gives 6985.
    EXPECT_EQ(SwOf(Apdu(0x00, 0x2A, 0x9E, 0x00, {}, 64)), 0x6985);  // no environment
    // A button query with nothing pending ends the driver's poll instead of waiting.
    EXPECT_EQ(Send(Apdu(0x80, 0x36, 0x00, 0x00, {}, 3)).data, Hex("046985"));
}

}  // namespace
