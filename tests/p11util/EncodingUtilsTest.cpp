/*
 * Checks the encoding helpers against fixed inputs: Base64 encoding and decoding, PEM-to-DER
 * conversion of one certificate, extraction of the certificate's serial-number element from the
 * DER, quote-aware word splitting, in-place byte reversal and the character-class rating of
 * passwords. The tests chain: the DER that PemToDer yields from kPem is the input the serial tests
 * read, so kDerSize and kSerial must change whenever kPem does. Each helper's return codes are
 * pinned case by case, so a changed result shows up here first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "p11/EncodingUtils.h"

namespace {

// A small self-signed certificate with the serial number 0x1234567890ABCDEF01.
const std::string kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBZDCCAQqgAwIBAgIJEjRWeJCrze8BMAoGCCqGSM49BAMCMA0xCzAJBgNVBAMM\n"
    "AnJ0MB4XDTI2MTIxMjE4NTQwM1oXDTI2MTIxMzE4NTQwM1owDTELMAkGA1UEAwwC\n"
    "cnQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASPGLXKCi3XdFX1ZE2vgYE6qYRW\n"
    "rDBJFcC7KlvsLmucpnSYJ5Y0zrcRX1gny0pP3qDYGna8+EUGyy8PSv9aDLiKo1Mw\n"
    "UTAdBgNVHQ4EFgQUBLYoF+Xld1cCjKm2rEuhd++iI0MwHwYDVR0jBBgwFoAUBLYo\n"
    "F+Xld1cCjKm2rEuhd++iI0MwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNI\n"
    "ADBFAiEAl+SBO/k31eTgahzc5ccQ/ldwiJ2un0AVBwM9DhVv/JwCIDnzXGDmodxZ\n"
    "ZJAFg+UoEnoX9O1ll5D7TVgoXGvomef6\n"
    "-----END CERTIFICATE-----\n";
// Byte count PemToDer must return for kPem; the capacity test below also passes exactly this size
// as the output limit.
const size_t kDerSize = 360;
// The whole DER INTEGER element, not just its value: tag 0x02, length 9, then the nine serial
// bytes, 11 bytes in all.
const std::vector<unsigned char> kSerial = {0x02, 0x09, 0x12, 0x34, 0x56, 0x78,
                                            0x90, 0xAB, 0xCD, 0xEF, 0x01};

// Turns each LF into CRLF so the same PEM can be fed with both line-end styles.
std::string Crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(Base64Test, EncodeDecode) {
    char out[16];
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}};
    for (auto c : cases) {
        // Each 1-, 2- or 3-byte input fills one 4-character group, padded with '=' for the missing
        // bytes, and the count returned excludes the terminator.
        EXPECT_EQ(Base64Encode(out, reinterpret_cast<const unsigned char*>(c.in),
                               static_cast<int64_t>(strlen(c.in))),
                  4);
        EXPECT_STREQ(out, c.out);
    }
    // Poisons the buffer so the next check proves an empty input still writes the terminating NUL.
    out[0] = 'x';
    EXPECT_EQ(Base64Encode(out, reinterpret_cast<const unsigned char*>(""), 0), 0);
    EXPECT_EQ(out[0], '\0');
    unsigned char bytes[8] = {};
    EXPECT_EQ(Base64Decode(bytes, "YWI=", 4), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 2), "ab");
    // Seven characters are not a whole number of 4-character groups, so decoding fails with -1.
    EXPECT_EQ(Base64Decode(bytes, "YWJjYWI", 7), -1);
    // A space inside the text is not skipped the way a line break is, so decoding fails.
    EXPECT_EQ(Base64Decode(bytes, "YW J", 4), -1);
    EXPECT_EQ(Base64Decode(bytes, "", 0), 0);
    // Character values: -2 marks a character that is not Base64, -1 one that is ignored, '='
    // counts as 0 and '/' is the last digit, 63.
    EXPECT_EQ(Base64CharValue(' '), -2);
    EXPECT_EQ(Base64CharValue('\r'), -1);
    EXPECT_EQ(Base64CharValue('='), 0);
    EXPECT_EQ(Base64CharValue('/'), 63);
    // Round trip over every byte value.
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    // 256 bytes make ceil(256/3) = 86 groups, 344 characters, plus one byte for the NUL.
    std::vector<char> text(4 * 86 + 1);
    ASSERT_EQ(Base64Encode(text.data(), all.data(), 256), 344);
    // Decoding 86 groups can yield up to 258 bytes before the two '=' pads are taken off, so the
    // buffer holds 258 though only 256 come back.
    std::vector<unsigned char> back(258);
    ASSERT_EQ(Base64Decode(back.data(), text.data(), 344), 256);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), back.begin()));
}

TEST(PemToDerTest, ArmourLineEndsAndCapacity) {
    std::vector<unsigned char> lf(1024), crlf(1024);
    // PemToDer returns the DER length on success, 0 when the output is too small and -1 on bad
    // armour or body text.
    int64_t n = PemToDer(kPem.c_str(), static_cast<int64_t>(kPem.size()), lf.data(), 1024);
    ASSERT_EQ(n, static_cast<int64_t>(kDerSize));
    std::string pemCrlf = Crlf(kPem);
    ASSERT_EQ(PemToDer(pemCrlf.c_str(), static_cast<int64_t>(pemCrlf.size()), crlf.data(), 1024),
              n);
    EXPECT_EQ(lf, crlf);
    // 0x30 is the DER SEQUENCE tag that opens a certificate.
    EXPECT_EQ(lf[0], 0x30);
    // The capacity check counts the line breaks of the body too.
    EXPECT_EQ(PemToDer(kPem.c_str(), static_cast<int64_t>(kPem.size()), lf.data(),
                       static_cast<int64_t>(kDerSize)),
              0);

    std::string bare;
    // Gathers just the Base64 body: starts after the BEGIN line, stops at the END line and drops
    // every line break, to show armour is optional.
    for (size_t start = kPem.find('\n') + 1; start < kPem.rfind("-----END");) {
        size_t end = kPem.find('\n', start);
        bare += kPem.substr(start, end - start);
        start = end + 1;
    }
    std::vector<unsigned char> fromBare(1024);
    EXPECT_EQ(PemToDer(bare.c_str(), static_cast<int64_t>(bare.size()), fromBare.data(), 1024), n);
    EXPECT_EQ(fromBare, lf);

    std::string blank = kPem;
    // A space at the start of the first body line makes the whole conversion fail with -1.
    blank.insert(kPem.find('\n') + 1, " ");
    EXPECT_EQ(PemToDer(blank.c_str(), static_cast<int64_t>(blank.size()), lf.data(), 1024), -1);
    // A BEGIN line without its closing dashes is refused.
    std::string open = "-----BEGIN CERTIFICATE\nMIIB";
    EXPECT_EQ(PemToDer(open.c_str(), static_cast<int64_t>(open.size()), lf.data(), 1024), -1);
    // Armour around an empty body is refused rather than yielding zero bytes.
    std::string empty = "-----BEGIN X-----\n\n";
    EXPECT_EQ(PemToDer(empty.c_str(), static_cast<int64_t>(empty.size()), lf.data(), 1024), -1);
}

TEST(CertSerialTest, VersionedShortAndLongForms) {
    std::vector<unsigned char> der(1024);
    ASSERT_EQ(PemToDer(kPem.c_str(), static_cast<int64_t>(kPem.size()), der.data(), 1024),
              static_cast<int64_t>(kDerSize));
    // With no output buffer the call returns the size the serial element needs.
    int64_t size = CopyCertSerialField(der.data(), kDerSize, nullptr, 0);
    ASSERT_EQ(size, 11);
    std::vector<unsigned char> out(11);
    // A capacity one byte short of the 11 needed returns 0.
    EXPECT_EQ(CopyCertSerialField(der.data(), kDerSize, out.data(), 10), 0);
    EXPECT_EQ(CopyCertSerialField(der.data(), kDerSize, out.data(), 11), 11);
    EXPECT_EQ(out, kSerial);

    // Minimal DER with no [0] version element: the first element inside the inner SEQUENCE is the
    // INTEGER 02 01 05, three bytes in all.
    const unsigned char noVersion[] = {0x30, 0x0A, 0x30, 0x08, 0x02, 0x01,
                                       0x05, 0x30, 0x03, 0x02, 0x01, 0x00};
    unsigned char small[3];
    EXPECT_EQ(CopyCertSerialField(noVersion, sizeof(noVersion), small, 3), 3);
    EXPECT_EQ(small[2], 0x05);

    // 0x82 means two length bytes follow; 02 81 80 gives the INTEGER a one-byte long-form length
    // of 128, so the element is 3 header bytes plus 128 value bytes.
    std::vector<unsigned char> longForm = {0x30, 0x82, 0x01, 0x00, 0x30, 0x82,
                                           0x00, 0x90, 0x02, 0x81, 0x80};
    longForm.resize(longForm.size() + 0x80, 0x11);
    EXPECT_EQ(
        CopyCertSerialField(longForm.data(), static_cast<int64_t>(longForm.size()), nullptr, 0),
        3 + 0x80);

    // Error codes: -1 for a null input, -2 when the outer element is not a SEQUENCE (0x31 is a
    // SET), -3 when the serial INTEGER cannot be read.
    EXPECT_EQ(CopyCertSerialField(nullptr, 5, nullptr, 0), -1);
    const unsigned char notSeq[] = {0x31, 0x00};
    EXPECT_EQ(CopyCertSerialField(notSeq, 2, nullptr, 0), -2);
    // An OCTET STRING (0x04) sits where the INTEGER is expected.
    const unsigned char noInt[] = {0x30, 0x05, 0x30, 0x03, 0x04, 0x01, 0x00};
    EXPECT_EQ(CopyCertSerialField(noInt, sizeof(noInt), nullptr, 0), -3);
    // Truncated input: the element would run past the end.
    EXPECT_EQ(CopyCertSerialField(der.data(), 14, nullptr, 0), -3);
    // 0x85 announces five length bytes, 1 0 0 0 0, a length of 2^32 that far exceeds the 11 bytes
    // given.
    const unsigned char hugeLength[] = {0x30, 0x08, 0x30, 0x06, 0x02, 0x85, 1, 0, 0, 0, 0};
    EXPECT_EQ(CopyCertSerialField(hugeLength, sizeof(hugeLength), nullptr, 0), -3);
}

TEST(SplitQuotedTest, Grouping) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {" \"two words\"\tplain", {"two words", "plain"}},
        {" \t \t", {}},
        {"a \"rest of it", {"a", "rest of it"}},
        {"x \"  \" y", {"x", "y"}},
        {"ab\"cd ef", {"ab\"cd", "ef"}},
        {"\"q\"tail", {"q", "tail"}},
    };
    // In order: leading tabs and spaces are skipped and a quoted run is one word; whitespace alone
    // gives no words; an unclosed quote takes the rest of the text; a quoted run of only spaces
    // gives no word; a quote inside a word stays literal; a closing quote ends a word even with no
    // space after it.
    for (const Case& c : cases) {
        std::vector<std::string> words;
        EXPECT_TRUE(SplitQuoted(c.text, words)) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    // The vector is not cleared first: words are appended, and an empty text returns false leaving
    // it as it was.
    std::vector<std::string> kept = {"old"};
    EXPECT_FALSE(SplitQuoted("", kept));
    EXPECT_TRUE(SplitQuoted("new", kept));
    EXPECT_EQ(kept, (std::vector<std::string>{"old", "new"}));
}

TEST(ReverseBytesTest, InPlace) {
    unsigned char odd[] = {1, 2, 3, 4, 5};
    // With an odd count the middle byte stays in place.
    ReverseBytes(odd, 5);
    EXPECT_EQ(std::vector<unsigned char>(odd, odd + 5),
              (std::vector<unsigned char>{5, 4, 3, 2, 1}));
    unsigned char one[] = {7};
    // A count of zero leaves the byte as it is.
    ReverseBytes(one, 0);
    ReverseBytes(one, 1);
    EXPECT_EQ(one[0], 7);
}

TEST(RateCharClassesTest, Table) {
    struct Case {
        std::string text;
        int rating;
    } cases[] = {
        {"12345678", -1},
        {std::string(17, '1'), 0},
        {"aB!", -1},
        {"aB!c", 0},
        {"aB!cD", 1},
        {"abcdEFGH", 0},
        {std::string(17, 'a') + "B", 1},
        {"!!!!", 0},
        {"a!a!a!a!", 0},
        {"a!a!a!a!a", 1},
        {"a1B!", 1},
        {"aB1x", 1},
        {"\x01\x02\x7f\xff", -1},
    };
    // Neighbouring rows pin the thresholds: three classes over three characters score -1, over
    // four 0 and over five 1; a ninth character lifts 'a!a!a!a!' from 0 to 1; bytes outside
    // printable ASCII score -1.
    for (const Case& c : cases) {
        EXPECT_EQ(RateCharClasses(c.text.data(), static_cast<int32_t>(c.text.size())), c.rating)
            << c.text;
    }
    // Only the given length is read: a count of zero scores -1 although the text holds four
    // letters.
    EXPECT_EQ(RateCharClasses("abcd", 0), -1);
}

}  // namespace
