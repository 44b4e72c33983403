// PKCS#1 v1.5 blocks good and malformed, random bytes, and the ASN.1 header routines.
#include <gtest/gtest.h>

#include <cctype>

#include "crypto/Asn1Header.h"
#include "crypto/Pkcs1Padding.h"
#include "crypto/RandomBytes.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;
using hmtest::Str;

// With k = 64, the largest payload is k - 11 = 53: 00 02, then 64 - 3 - 53 = 8 nonzero filler
// bytes at 2..9, and the 00 separator at index 10.
TEST(ObjPkcs1, Type2LimitsAndFiller) {
    const uint32_t k = 64;
    std::vector<uint8_t> data(k - 11, 0x42), block(k);
    ASSERT_EQ(pkcs1_add_padding_type2(block.data(), k, data.data(), uint32_t(data.size())), 1);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    for (uint32_t i = 2; i < 10; ++i) EXPECT_NE(block[i], 0) << i;  // exactly 8 filler bytes
    EXPECT_EQ(block[10], 0x00);
    // 54 bytes is one over the limit, and the padding call reports 0.
    data.push_back(0x42);
    EXPECT_EQ(pkcs1_add_padding_type2(block.data(), k, data.data(), uint32_t(data.size())), 0);

    // Many short messages: the filler never holds a zero, and the check gives the data back.
    for (int round = 0; round < 200; ++round) {
        const auto msg = Str("hello");
        ASSERT_EQ(pkcs1_add_padding_type2(block.data(), k, msg.data(), 5), 1);
        // For 5 bytes, filler runs from 2 to k - 7 = 57, the separator sits at 58 and the data at
        // 59..63, so i < k - 6 covers exactly the filler.
        for (uint32_t i = 2; i < k - 6; ++i) ASSERT_NE(block[i], 0);
        uint8_t out[64];
        // The check gets the block without its leading zero byte (k - 1 bytes) plus the full
        // length k, and returns the data length, here 5.
        ASSERT_EQ(pkcs1_check_padding_type2(out, sizeof(out), block.data() + 1, k - 1, k), 5);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 5), msg);
    }
}

TEST(ObjPkcs1, Type2MalformedBlocks) {
    const uint32_t k = 32;
    // The filler and data bytes are all 0x11, so the only zero after index 1 is the separator at 2
    // + filler, and the data is k - 3 - filler bytes; make(8) gives 21 = k - 11.
    auto make = [&](uint32_t filler) {
        std::vector<uint8_t> b(k, 0x11);
        b[0] = 0;
        b[1] = 2;
        b[2 + filler] = 0;
        return b;
    };
    uint8_t out[32];
    auto check = [&](const std::vector<uint8_t>& b, uint32_t cap) {
        return pkcs1_check_padding_type2(out, cap, b.data() + 1, k - 1, k);
    };
    EXPECT_EQ(check(make(8), 32), int(k - 11));
    EXPECT_EQ(check(make(7), 32), -1);      // separator after 7 filler bytes
    // Room of k - 12 = 20 bytes is one short of the 21 data bytes.
    EXPECT_EQ(check(make(8), k - 12), -1);  // data longer than the room
    auto noSep = make(8);
    // Replacing the separator at index 10 leaves no zero after the type byte.
    noSep[10] = 0x11;
    EXPECT_EQ(check(noSep, 32), -1);
    auto wrongType = make(8);
    wrongType[1] = 1;
    EXPECT_EQ(check(wrongType, 32), -1);
    // The last argument k + 1 does not match a block of k - 1 bytes after the leading zero, and
    // the check refuses it.
    EXPECT_EQ(pkcs1_check_padding_type2(out, 32, make(8).data() + 1, k - 1, k + 1), -1);
    // make(29) puts the separator in the last byte, so the data is empty and the result is 0, not
    // an error.
    auto emptyData = make(k - 3);
    EXPECT_EQ(check(emptyData, 32), 0);
}

TEST(ObjPkcs1, Type1FormatAndCheck) {
    const uint32_t k = 32;
    const auto data = Str("digest-bytes");
    std::vector<uint8_t> block(k);
    ASSERT_EQ(pkcs1_add_padding_type1(block.data(), k, data.data(), uint32_t(data.size())), 1);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(block[2], 0xFF);
    uint8_t out[32];
    ASSERT_EQ(pkcs1_check_padding_type1(out, 32, block.data() + 1, k - 1, k), int(data.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + data.size()), data);
    // One filler byte changed from FF to FE makes the block invalid.
    block[5] = 0xFE;
    EXPECT_EQ(pkcs1_check_padding_type1(out, 32, block.data() + 1, k - 1, k), -1);
    // k - 10 = 22 bytes is one over the k - 11 = 21 limit.
    EXPECT_EQ(pkcs1_add_padding_type1(block.data(), k, data.data(), k - 10), 0);

    // At least 8 bytes of FF filler: 8 is the shortest block accepted, 7 is refused.
    auto withFiller = [&](uint32_t filler) {
        std::vector<uint8_t> b(k, 0x33);
        b[0] = 0x00;
        b[1] = 0x01;
        std::fill(b.begin() + 2, b.begin() + 2 + filler, 0xFF);
        b[2 + filler] = 0x00;
        return b;
    };
    for (uint32_t filler : {7u, 8u, 9u}) {
        SCOPED_TRACE(filler);
        const std::vector<uint8_t> b = withFiller(filler);
        // The expected length is k - 3 - filler, e.g. 9 filler bytes leave 32 - 12 = 20 data
        // bytes.
        EXPECT_EQ(pkcs1_check_padding_type1(out, 32, b.data() + 1, k - 1, k),
                  filler < 8 ? -1 : int(k - 3 - filler));
    }
    const std::vector<uint8_t> longest(k - 11, 0x5D);
    ASSERT_EQ(pkcs1_add_padding_type1(block.data(), k, longest.data(), k - 11), 1);
    EXPECT_EQ(block[10], 0x00) << "the longest data leaves exactly 8 filler bytes";
}

// The return is the count filled; a null buffer or a zero length gives 0. Two 32-byte draws match
// only with negligible chance.
TEST(ObjRandom, FillsAndRefuses) {
    std::vector<uint8_t> buf(6, 0);
    EXPECT_EQ(GenRandomBytes(buf.data(), 6), 6);
    EXPECT_EQ(GenRandomBytes(nullptr, 6), 0);
    EXPECT_EQ(GenRandomBytes(buf.data(), 0), 0);
    std::vector<uint8_t> a(32), b(32);
    GenRandomBytes(a.data(), 32);
    GenRandomBytes(b.data(), 32);
    EXPECT_NE(a, b);
}

// 30 82 01 00 is the long form with two length bytes, 0x0100 = 256. The result is the content
// length; 0x30 splits into class 0, constructed bit 0x20 and tag 16.
TEST(ObjAsn1, ReaderCases) {
    std::vector<uint8_t> der = {0x30, 0x82, 0x01, 0x00};
    der.resize(4 + 256, 0x55);
    int cls = -1, cons = -1, tag = -1, len = -1;
    const uint8_t* content = nullptr;
    EXPECT_EQ(myasn1_get_object(der.data(), int(der.size()), &cls, &cons, &tag, &content, &len),
              256);
    EXPECT_EQ(cls, 0);
    EXPECT_EQ(cons, 0x20);
    EXPECT_EQ(tag, 16);
    EXPECT_EQ(content, der.data() + 4);
    // One byte short of the 260 the header promises gives -1.
    EXPECT_EQ(myasn1_get_object(der.data(), int(der.size()) - 1, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
              -1);
    // The reader refuses all three headers: the indefinite length 0x80, five length bytes (0x85)
    // and the 0x1F high-tag form.
    const uint8_t indefinite[] = {0x30, 0x80, 0, 0};
    const uint8_t tooLong[] = {0x30, 0x85, 1, 1, 1, 1, 1};
    const uint8_t highTag[] = {0x1F, 0x28, 0x01, 0x00};
    const uint8_t shortForm[] = {0x02, 0x01, 0x05};
    EXPECT_EQ(myasn1_get_object(indefinite, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(myasn1_get_object(tooLong, 7, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(myasn1_get_object(highTag, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    // 02 01 05 is the short form: tag 2, one content byte. Null out-pointers are accepted, and
    // only the tag is filled.
    EXPECT_EQ(myasn1_get_object(shortForm, 3, nullptr, nullptr, &tag, nullptr, nullptr), 1);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(myasn1_get_object(nullptr, 3, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(ObjAsn1, WriterCases) {
    const uint8_t three[] = {1, 2, 3};
    uint8_t out[300];
    uint32_t cap = sizeof(out);
    // The return is the total size; 3 content bytes need a two-byte header, 02 03.
    ASSERT_EQ(myasn1_put_object(three, 3, 0, 0, 2, out, &cap), 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{2, 3, 1, 2, 3}));
    std::vector<uint8_t> big(200, 7);
    cap = sizeof(out);
    // 200 exceeds 127, so the length takes the form 81 C8 (0xC8 = 200), giving a 3-byte header and
    // 203 in all.
    ASSERT_EQ(myasn1_put_object(big.data(), 200, 0, 0, 4, out, &cap), 203);
    EXPECT_EQ(out[1], 0x81);
    EXPECT_EQ(out[2], 0xC8);
    cap = sizeof(out);
    // Tag 40 is above 30, so the first byte is class | constructed | 0x1F and the tag follows as
    // 0x28.
    ASSERT_EQ(myasn1_put_object(three, 3, 0x80, 0x20, 40, out, &cap), 6);
    EXPECT_EQ(out[0], 0x80 | 0x20 | 0x1F);
    EXPECT_EQ(out[1], 0x28);
    // A null output with a null or non-null cap is a size query that returns 5 and, if cap is
    // given, stores it. A real output needs cap, and cap 4 < 5 is refused.
    EXPECT_EQ(myasn1_put_object(three, 3, 0, 0, 2, nullptr, nullptr), 5);
    uint32_t need = 0;
    EXPECT_EQ(myasn1_put_object(three, 3, 0, 0, 2, nullptr, &need), 5);
    EXPECT_EQ(need, 5u);
    EXPECT_EQ(myasn1_put_object(three, 3, 0, 0, 2, out, nullptr), -1);
    cap = 4;
    EXPECT_EQ(myasn1_put_object(three, 3, 0, 0, 2, out, &cap), -1);
    // What the writer makes, the reader reads back.
    cap = sizeof(out);
    ASSERT_EQ(myasn1_put_object(big.data(), 200, 0, 0x20, 16, out, &cap), 203);
    const uint8_t* content = nullptr;
    EXPECT_EQ(myasn1_get_object(out, 203, nullptr, nullptr, nullptr, &content, nullptr), 200);
    EXPECT_EQ(content, out + 3);
}
