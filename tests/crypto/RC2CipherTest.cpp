// The RC2 routines (RFC 2268): published vectors, the effective-bits and key-length limits, and
// CBC chaining with a partial tail.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/RC2Cipher.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;

// Each case gives key bytes, effective key bits, and one 8-byte block with its expected cipher
// text; the list covers a 1-byte key, 63 and 129 effective bits, and a 33-byte key.
TEST(ObjRC2, Rfc2268Vectors) {
    struct Case {
        const char* key;
        int bits;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
         "0000000000000000", "5b78d3a43dfff1f1"},
    };
    for (const auto& c : cases) {
        const auto key = Hex(c.key);
        RC2KeySchedule ks;
        rc2_set_key(&ks, int(key.size()), key.data(), c.bits);
        uint8_t out[8], back[8];
        // true encrypts and false decrypts; each case also checks the round trip back to the plain
        // text.
        rc2_crypt_ecb(Hex(c.plain).data(), out, &ks, true);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Hex(c.cipher)) << c.key << "/" << c.bits;
        rc2_crypt_ecb(out, back, &ks, false);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 8), Hex(c.plain));
    }
}

// Effective bits of 0 and of 2000 both build the same schedule as 1024.
TEST(ObjRC2, EffectiveBitsAndKeyLengthLimits) {
    std::vector<uint8_t> key(200);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 31 + 1);
    RC2KeySchedule a, b, c;
    rc2_set_key(&a, 16, key.data(), 0);
    rc2_set_key(&b, 16, key.data(), 2000);
    rc2_set_key(&c, 16, key.data(), 1024);
    EXPECT_EQ(0, memcmp(&a, &c, sizeof(a)));
    EXPECT_EQ(0, memcmp(&b, &c, sizeof(b)));
    // A 200-byte key builds the same schedule as its first 128 bytes, so bytes past 128 have no
    // effect.
    rc2_set_key(&a, 200, key.data(), 1024);
    rc2_set_key(&b, 128, key.data(), 1024);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
}

TEST(ObjRC2, CbcPartialTailAndChaining) {
    const auto key = Hex("88bca90e90875a7f0f79c384627bafb2");
    RC2KeySchedule ks;
    rc2_set_key(&ks, 16, key.data(), 64);
    const auto iv0 = Hex("0102030405060708");
    std::vector<uint8_t> plain(10, 0x5a), cipher(16, 0), back(16, 0xEE);
    std::vector<uint8_t> iv = iv0;
    // 10 plain bytes fill two blocks: the tail is padded with zeros and 16 bytes are written. The
    // IV is updated in place to the last cipher block.
    rc2_crypt_cbc(plain.data(), cipher.data(), plain.size(), &ks, iv.data(), true);
    EXPECT_EQ(iv, std::vector<uint8_t>(cipher.end() - 8, cipher.end()));
    iv = iv0;
    rc2_crypt_cbc(cipher.data(), back.data(), 16, &ks, iv.data(), false);
    std::vector<uint8_t> expected = plain;
    expected.resize(16, 0);
    EXPECT_EQ(back, expected);

    // Two calls with the carried IV equal one call.
    std::vector<uint8_t> data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    std::vector<uint8_t> one(32), two(32);
    iv = iv0;
    rc2_crypt_cbc(data.data(), one.data(), 32, &ks, iv.data(), true);
    iv = iv0;
    // The IV updated by the first call carries the chain into the second, so the result matches
    // one 32-byte call.
    rc2_crypt_cbc(data.data(), two.data(), 16, &ks, iv.data(), true);
    rc2_crypt_cbc(data.data() + 16, two.data() + 16, 16, &ks, iv.data(), true);
    EXPECT_EQ(one, two);
}
