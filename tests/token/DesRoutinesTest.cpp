// The driver's own DES, 3DES and MACs against published vectors (FIPS 46-3/81, the classic
// two-key triple-DES vector) and against mbed TLS, plus the byte helpers' edge cases.
#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <string>
#include <vector>

#include "crypto/DesRoutines.h"
#include "tests/common/TestBytes.h"
#include "token/ByteHelpers.h"

namespace {

using hmtest::Hex;
using hmtest::ToHex;

// Hex strings for one 8-byte block: key, plaintext and expected ciphertext.
struct BlockVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

TEST(DesRoutines, SingleDesKnownAnswers) {
    const BlockVector vectors[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // FIPS 81 "Now is t"
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // SP 800-17 KAT
        {"0123456789ABCDEF", "0123456789ABCDE7", "C95744256A5ED31D"},
    };
    // Each vector is checked both ways: encryption must give the ciphertext, and decryption must
    // give back the plaintext.
    for (const BlockVector& v : vectors) {
        auto key = Hex(v.key), plain = Hex(v.plain);
        uint8_t out[8], back[8];
        DesEncryptBlock(plain.data(), key.data(), out);
        EXPECT_EQ(ToHex(out, 8), v.cipher) << v.key;
        DesDecryptBlock(out, key.data(), back);
        EXPECT_EQ(ToHex(back, 8), v.plain) << v.key;
    }
}

TEST(DesRoutines, TwoKeyTripleDesKnownAnswer) {
    // A 16-byte key runs as two-key triple DES, and both directions return the 8 bytes they wrote.
    auto key = Hex("0123456789ABCDEFFEDCBA9876543210");
    auto plain = Hex("0123456789ABCDE7");
    uint8_t out[8], back[8];
    EXPECT_EQ(TripleDesEcbEncrypt(out, plain.data(), 8, key.data()), 8u);
    EXPECT_EQ(ToHex(out, 8), "7F1D0A77826B8AFF");
    EXPECT_EQ(TripleDesEcbDecrypt(back, out, 8, key.data()), 8u);
    EXPECT_EQ(ToHex(back, 8), "0123456789ABCDE7");
}

TEST(DesRoutines, EcbPadsOnlyPartialBlocks) {
    auto key = Hex("0123456789ABCDEF");
    const std::string text = "Now is the time for all ";
    uint8_t out[32];
    // FIPS 81 ECB example: whole blocks, no padding.
    EXPECT_EQ(DesEcbEncrypt(out, reinterpret_cast<const uint8_t*>(text.data()), 24, key.data()),
              24u);
    // 24 is a multiple of 8, so the return is 24 and no padding block is added.
    EXPECT_EQ(ToHex(out, 24), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
    // 9 bytes become 16: the second block is ISO-padded.
    uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Nine bytes are one whole block plus one byte. The last block is 09 80 00 00 00 00 00 00, and
    // the return is 16.
    EXPECT_EQ(DesEcbEncrypt(out, nine, 9, key.data()), 16u);
    uint8_t padded[8] = {9, 0x80, 0, 0, 0, 0, 0, 0}, expected[8];
    // ECB encrypts each block on its own, so the padded block encrypted alone must equal the
    // second output block.
    DesEncryptBlock(padded, key.data(), expected);
    EXPECT_EQ(ToHex(out + 8, 8), ToHex(expected, 8));
    uint8_t back[16];
    EXPECT_EQ(DesEcbDecrypt(back, out, 16, key.data()), 16u);
    // Decryption returns all 16 bytes and leaves the padding in place.
    EXPECT_EQ(ToHex(back, 16), "01020304050607080980000000000000");
    // Input plus padding must fit the work area.
    std::vector<uint8_t> big(kDesEcbWorkArea + 1, 0x11), bigOut(kDesEcbWorkArea + 8);
    // Exactly kDesEcbWorkArea bytes is accepted with no padding block. Because ECB output is whole
    // blocks, the area is a multiple of 8.
    EXPECT_EQ(DesEcbEncrypt(bigOut.data(), big.data(), kDesEcbWorkArea, key.data()),
              kDesEcbWorkArea);
    // One byte more than the area returns 0, which is how the routine reports failure.
    EXPECT_EQ(DesEcbEncrypt(bigOut.data(), big.data(), big.size(), key.data()), 0u);
}

TEST(DesRoutines, IsoPadding) {
    uint8_t buf[16] = {1, 2, 3, 4, 5, 6, 7};
    size_t length = 7;
    // Unlike the MAC helpers, IsoPad returns 0 on success. Seven bytes grow to 8 with 0x80 in the
    // last place.
    EXPECT_EQ(IsoPad(buf, &length), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buf[7], 0x80);
    length = 8;
    // A full block still gets padding: a whole block 80 00 ... 00 follows, and the length becomes
    // 16.
    IsoPad(buf, &length);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(ToHex(buf + 8, 8), "8000000000000000");
}

// FIPS 81 CBC example: key 0123456789ABCDEF, IV 1234567890ABCDEF, "Now is the time for all "
// gives the last chain block 683788499A7C05F6. The MAC pads with a whole block after it.
TEST(DesRoutines, DesMacChainsThePaddingBlock) {
    auto key = Hex("0123456789ABCDEF"), iv = Hex("1234567890ABCDEF");
    const std::string text = "Now is the time for all ";
    uint8_t mac[4];
    // DesMac returns 1 on success.
    ASSERT_EQ(DesMac(key.data(), iv.data(), reinterpret_cast<const uint8_t*>(text.data()), mac,
                     text.size()),
              1);
    uint8_t last[8], expected[8];
    auto c3 = Hex("683788499A7C05F6");
    // The 24-byte text leaves the padding block 80 00 ... 00. Only byte 0 of the last chain block
    // is XORed before the final encryption, and the MAC is the first 4 bytes of that final block.
    for (int i = 0; i < 8; ++i) last[i] = c3[i] ^ (i == 0 ? 0x80 : 0);
    DesEncryptBlock(last, key.data(), expected);
    EXPECT_EQ(ToHex(mac, 4), ToHex(expected, 4));
}

// Reference MAC computed with mbed TLS's DES over the ISO-padded data.
std::string ReferenceMac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                         std::vector<uint8_t> data, bool retail) {
    // ISO padding always adds at least the 0x80 byte. For example, 8 data bytes become 16 and 0
    // bytes become 8.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    mbedtls_des_setkey_enc(&ctx, key.data());
    uint8_t chain[8];
    std::copy(iv.begin(), iv.end(), chain);
    std::vector<uint8_t> out(data.size());
    // mbedtls_des_crypt_cbc updates chain in place to the last cipher block, which the MAC is
    // taken from.
    mbedtls_des_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, data.size(), chain, data.data(), out.data());
    // The 3DES variant decrypts that last block under the key's second half, then encrypts it
    // again under the first half.
    if (retail) {
        uint8_t t[8];
        mbedtls_des_setkey_dec(&ctx, key.data() + 8);
        mbedtls_des_crypt_ecb(&ctx, chain, t);
        mbedtls_des_setkey_enc(&ctx, key.data());
        mbedtls_des_crypt_ecb(&ctx, t, chain);
    }
    mbedtls_des_free(&ctx);
    return ToHex(chain, 4);
}

TEST(DesRoutines, MacsMatchReferenceForEveryLength) {
    auto key16 = Hex("0123456789ABCDEFFEDCBA9876543210");
    auto key8 = Hex("0123456789ABCDEF");
    auto iv = Hex("0011223344556677");
    // The lengths cover empty input, one short of, at and one past a block boundary, and longer
    // runs.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 100u, 247u}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        uint8_t mac[4];
        ASSERT_EQ(DesMac(key8.data(), iv.data(), data.data(), mac, n), 1);
        EXPECT_EQ(ToHex(mac, 4), ReferenceMac(key8, iv, data, false)) << n;
        ASSERT_EQ(TripleDesMac(key16.data(), iv.data(), data.data(), mac, n), 1);
        EXPECT_EQ(ToHex(mac, 4), ReferenceMac(key16, iv, data, true)) << n;
    }
    std::vector<uint8_t> tooLong(kTripleDesWorkArea);
    uint8_t mac[4];
    // Data as long as kTripleDesWorkArea makes DesMac return 0.
    EXPECT_EQ(DesMac(key8.data(), iv.data(), tooLong.data(), mac, tooLong.size()), 0);
}

TEST(DesRoutines, DiversifyAndKeyChain) {
    auto key = Hex("0123456789ABCDEFFEDCBA9876543210");
    auto data = Hex("0123456789ABCDE7");
    uint8_t out[16], inverted[8], expected[8];
    // The first half equals the two-key 3DES known answer for the same key and data. The second
    // half is 3DES of the data with every bit flipped.
    EXPECT_EQ(DiversifyKey(key.data(), data.data(), out), 1);
    EXPECT_EQ(ToHex(out, 8), "7F1D0A77826B8AFF");
    for (int i = 0; i < 8; ++i) inverted[i] = data[i] ^ 0xFF;
    TripleDesEcbEncrypt(expected, inverted, 8, key.data());
    EXPECT_EQ(ToHex(out + 8, 8), ToHex(expected, 8));

    // Key chain: block 2 runs under (cipher block 1) xor key.
    auto k = Hex("133457799BBCDFF1");
    auto plain = Hex("0123456789ABCDEF0123456789ABCDEF");
    uint8_t cipher[16], back[16], running[8], second[8];
    // The first block runs under k unchanged, so it matches the single-DES vector for the same key
    // and plaintext.
    KeyChainEncrypt(plain.data(), cipher, k.data(), 16);
    EXPECT_EQ(ToHex(cipher, 8), "85E813540F0AB405");
    // The key for block 2 is cipher block 1 XOR k, byte by byte.
    for (int i = 0; i < 8; ++i) running[i] = cipher[i] ^ k[i];
    DesEncryptBlock(plain.data() + 8, running, second);
    EXPECT_EQ(ToHex(cipher + 8, 8), ToHex(second, 8));
    KeyChainDecrypt(cipher, back, k.data(), 16);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain.data(), 16));
}

TEST(ByteHelpers, HexConversions) {
    const uint8_t bytes[3] = {0x00, 0xAB, 0x7F};
    char text[7];
    size_t capacity = 6;  // exactly 2n
    EXPECT_EQ(BytesToHex(bytes, 3, text, &capacity), 1);
    EXPECT_STREQ(text, "00AB7F");
    // On success, capacity is left as 6, the number of hex characters.
    EXPECT_EQ(capacity, 6u);
    capacity = 5;
    // A capacity of 5 is one short of 2n and is refused, as is a null input at 435.
    EXPECT_EQ(BytesToHex(bytes, 3, text, &capacity), 0);
    EXPECT_EQ(BytesToHex(nullptr, 3, text, &capacity), 0);

    uint8_t out[4] = {};
    // 'g' is not a hex digit, so the call returns 0.
    EXPECT_EQ(HexToBytes("1g", out, 2), 0);
    // Mixed case is read. The return equals the first decoded byte, 0xAB, and the second byte
    // lands in out[1].
    EXPECT_EQ(HexToBytes("aB10", out, 4), 0xAB);
    EXPECT_EQ(out[1], 0x10);
}

TEST(ByteHelpers, NumbersAndOrder) {
    uint8_t b[4];
    // The value is written most significant byte first into 4 bytes. Only the low four are kept,
    // so 0x11 is dropped.
    U64ToBytes(0x1122334455ULL, b, 4);
    EXPECT_EQ(ToHex(b, 4), "22334455");
    EXPECT_EQ(BytesToU64(b, 4), 0x22334455u);
    const uint8_t digits[3] = {1, 2, 3};
    // With true, the first digit is the most significant: 1,2,3 gives 123. With false, 1,2,3 gives
    // 321.
    EXPECT_EQ(DigitsToInt(digits, 3, 10, true), 123u);
    EXPECT_EQ(DigitsToInt(digits, 3, 10, false), 321u);
    uint8_t d[3];
    IntToDigits(123, d, 3, 10, false);
    EXPECT_EQ(ToHex(d, 3), "030201");
    IntToDigits(123, d, 3, 10, true);
    EXPECT_EQ(ToHex(d, 3), "010203");
    uint8_t blocks[6] = {1, 2, 3, 4, 5, 6};
    // The order of the 2-byte blocks is reversed, while the bytes inside each block keep their
    // order.
    ReverseBlocks(blocks, 6, 2);
    EXPECT_EQ(ToHex(blocks, 6), "050603040102");
    uint8_t halves[16] = {0xFF, 0, 0, 0, 0, 0, 0, 1, 0x0F, 0, 0, 0, 0, 0, 0, 1}, x[8];
    // The two 8-byte halves are XORed: FF^0F is F0, and 01^01 clears the last byte.
    XorHalves(halves, x);
    EXPECT_EQ(ToHex(x, 8), "F000000000000000");
}

TEST(ByteHelpers, BlockPadding) {
    uint8_t buf[16] = {};
    // 5 bytes of data in a 16-byte area pad to 8 with three bytes of 03.
    EXPECT_EQ(FillBlockPad(buf + 5, 8, 5, 16), 1);
    EXPECT_EQ(ToHex(buf + 5, 3), "030303");
    EXPECT_EQ(FillBlockPad(buf + 8, 8, 8, 16), 1);  // a whole block of 08
    EXPECT_EQ(FillBlockPad(buf, 8, 16, 16), 0);     // a full area has no room for the pad
    // A null buffer, data longer than the area, and a block larger than the area are each refused.
    EXPECT_EQ(FillBlockPad(nullptr, 8, 5, 16), 0);
    EXPECT_EQ(FillBlockPad(buf, 8, 17, 16), 0);
    EXPECT_EQ(FillBlockPad(buf, 16, 5, 8), 0);

    size_t out = 0;
    uint8_t padded[8] = {1, 2, 3, 4, 5, 3, 3, 3};
    // Arguments are the buffer, length, block size and output length. A last byte of 3 leaves 8 -
    // 3 = 5.
    EXPECT_EQ(StripBlockPad(padded, 8, 8, &out), 1);
    EXPECT_EQ(out, 5u);
    // A pad count of 0 is refused, and so is 9, which is larger than the 8-byte block.
    padded[7] = 0;
    EXPECT_EQ(StripBlockPad(padded, 8, 8, &out), 0);
    padded[7] = 9;
    EXPECT_EQ(StripBlockPad(padded, 8, 8, &out), 0);
    // With block size 4, the same buffer is refused as well.
    EXPECT_EQ(StripBlockPad(padded, 8, 4, &out), 0);
}

}  // namespace
