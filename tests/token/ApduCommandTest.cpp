// Byte forms of APDUs and wrappers against hand-made fixtures, and the status-word and
// file-id tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/DesRoutines.h"
#include "tests/common/TestBytes.h"
#include "token/ApduCommand.h"
#include "token/BulkOnlyWrappers.h"
#include "token/StatusWords.h"

namespace {

using hmtest::ToHex;

// Serialises into a stack buffer of the largest serialised size. An empty key vector becomes a
// null key pointer, and a missing challenge becomes eight zero bytes. The result is hex only on
// CKR_OK and an empty string otherwise, so refusal tests read the code through rv.
std::string Serialize(const ApduCommand& command, CK_RV* rv = nullptr, CK_ULONG mode = 0,
                      const std::vector<uint8_t>& key = {}, const uint8_t* challenge = nullptr) {
    uint8_t out[ApduCommand::kMaxSerializedLength];
    CK_ULONG length = sizeof(out);
    const uint8_t zero[8] = {};
    // The tests use mode 0 for plain forms, 1 for the MAC form, 2 for the enciphered-and-MAC'd
    // form and 3 for the enciphered challenge. They expect mode 4 to be refused.
    CK_RV r = command.Serialize(out, &length, key.empty() ? nullptr : key.data(), key.size(),
                                challenge ? challenge : zero, mode);
    if (rv) *rv = r;
    return r == CKR_OK ? ToHex(out, length) : "";
}

TEST(ApduCommand, PlainForms) {
    std::vector<uint8_t> aid(14, 0xAA);
    // Header 00 A4 04 00, then Lc 0E (14), then the 14 AA bytes as 28 hex 'A's. With data present,
    // an Le of 0 adds no trailing byte.
    EXPECT_EQ(Serialize(ApduCommand(0x00, 0xA4, 0x04, 0x00, 14, aid.data(), 0)),
              "00A404000E" + std::string(28, 'A'));
    // With no data, Le 3 is the single fifth byte 03.
    EXPECT_EQ(Serialize(ApduCommand(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3)), "8036000003");
    // With no data and Le 0, a P3 of 00 is still sent, so every form here has at least five bytes.
    EXPECT_EQ(Serialize(ApduCommand(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0)), "80EA000200");
    // Only the low byte of each header field is sent.
    EXPECT_EQ(Serialize(ApduCommand(0x180, 0x1B0, 0x201, 0x302, 0, nullptr, 0x20)), "80B0010220");
    // Le of 256 or more takes three bytes.
    EXPECT_EQ(Serialize(ApduCommand(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, 256)), "002A9E00000100");
    uint8_t two[2] = {0x3F, 0x00};
    // Data and Le together: Lc 02, data 3F 00, then Le 10 as one byte.
    EXPECT_EQ(Serialize(ApduCommand(0x00, 0xA4, 0x00, 0x00, 2, two, 0x10)), "00A40000023F0010");
}

TEST(ApduCommand, ExtendedLc) {
    std::vector<uint8_t> data(300, 0x5A);
    uint8_t out[ApduCommand::kMaxSerializedLength];
    CK_ULONG length = sizeof(out);
    const uint8_t zero[8] = {};
    // 300 is 0x012C, so the extended Lc is 00 01 2C. The header, three Lc bytes and 300 data bytes
    // give 307, and out[306] is the last data byte.
    ApduCommand command(0x00, 0x2A, 0x80, 0x86, 300, data.data(), 0);
    ASSERT_EQ(command.Serialize(out, &length, nullptr, 0, zero, 0), CKR_OK);
    EXPECT_EQ(length, 307u);
    EXPECT_EQ(ToHex(out, 7), "002A808600012C");
    EXPECT_EQ(out[306], 0x5A);
    // A 4096-byte command does not fit the serialisation area with room for the header.
    std::vector<uint8_t> big(4100, 1);
    // 4100 bytes is checked only for refusal, not for partial output.
    ApduCommand tooBig(0x00, 0xD6, 0, 0, big.size(), big.data(), 0);
    length = sizeof(out);
    EXPECT_EQ(tooBig.Serialize(out, &length, nullptr, 0, zero, 0), CKR_ARGUMENTS_BAD);
}

TEST(ApduCommand, RefusedForms) {
    CK_RV rv = CKR_OK;
    Serialize(ApduCommand(0x00, 0x84, 0, 0, 0, nullptr, 8), &rv, 4);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    // Lc without the data it counts.
    Serialize(ApduCommand(0x00, 0xD6, 0, 0, 16, nullptr, 0), &rv, 0);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    // Secure-messaging forms need an 8- or 16-byte key.
    Serialize(ApduCommand(0x84, 0xEE, 0, 0, 0, nullptr, 0), &rv, 1, std::vector<uint8_t>(12, 1));
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    // Mode 2 with an empty key vector passes a null key and is refused like the 12-byte key above.
    Serialize(ApduCommand(0x84, 0xEE, 0, 0, 0, nullptr, 0), &rv, 2);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
}

// The MAC'd and the enciphered-and-MAC'd forms under a DES and a two-key 3DES key.
TEST(ApduCommand, MacAndEncipheredForms) {
    // Each row pairs a key with the MAC and ECB routines of its length, so the same expected bytes
    // are rebuilt for single DES and for two-key 3DES.
    struct KeyRow {
        std::vector<uint8_t> key;
        int (*mac)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t);
        size_t (*ecb)(uint8_t*, const uint8_t*, size_t, const uint8_t*);
    } keys[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, DesMac, DesEcbEncrypt},
        {std::vector<uint8_t>(16, 0x23), TripleDesMac, TripleDesEcbEncrypt},
    };
    const uint8_t challenge[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    for (const KeyRow& k : keys) {
        SCOPED_TRACE(k.key.size());
        // MAC form: 84 EE 00 00 with data 3F 00, P3 = 6, MAC over 84 EE 00 00 06 3F 00.
        uint8_t data[2] = {0x3F, 0x00};
        // P3 is already raised to 6 (2 data bytes plus 4 MAC bytes) in the MAC input, and the
        // challenge takes the place of the MAC's IV.
        const uint8_t macInput[7] = {0x84, 0xEE, 0x00, 0x00, 0x06, 0x3F, 0x00};
        uint8_t mac[4];
        k.mac(k.key.data(), challenge, macInput, mac, sizeof(macInput));
        // The command asks for Le 2, yet the expected bytes end at the MAC, so the MAC form sends
        // no Le.
        EXPECT_EQ(Serialize(ApduCommand(0x84, 0xEE, 0x00, 0x00, 2, data, 2), nullptr, 1, k.key,
                            challenge),
                  "84EE0000063F00" + ToHex(mac, 4));

        // Enciphered form: Lc || data is 8 bytes, a whole padding block follows, P3 = 16 + 4.
        uint8_t body[7] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
        // The bytes after 0x80 are zero from aggregate initialisation, so the second block is 80
        // 00 00 00 00 00 00 00.
        uint8_t plain[16] = {0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x80};
        uint8_t cryptogram[16];
        k.ecb(cryptogram, plain, 16, k.key.data());
        // The enciphered form's header has CLA 04 and P3 20 (16 cryptogram bytes plus 4 MAC
        // bytes). The MAC runs over these five bytes and the cryptogram.
        uint8_t encInput[21] = {0x04, 0xD6, 0x00, 0x00, 20};
        memcpy(encInput + 5, cryptogram, 16);
        k.mac(k.key.data(), challenge, encInput, mac, sizeof(encInput));
        // The command carries Lc 7, but the serialised P3 becomes 0x14.
        EXPECT_EQ(Serialize(ApduCommand(0x04, 0xD6, 0x00, 0x00, 7, body, 0), nullptr, 2, k.key,
                            challenge),
                  "04D6000014" + ToHex(cryptogram, 16) + ToHex(mac, 4));
    }
}

TEST(ApduCommand, EncipheredChallengeForm) {
    const std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t challenge[8] = {1, 1, 2, 3, 5, 8, 13, 21};
    uint8_t expected[8];
    // Mode 3 sends no command data of its own. P3 is 08, followed by the challenge enciphered once
    // under the single-DES key.
    DesEncryptBlock(challenge, key.data(), expected);
    EXPECT_EQ(Serialize(ApduCommand(0x84, 0x82, 0, 0, 0, nullptr, 0), nullptr, 3, key, challenge),
              "8482000008" + ToHex(expected, 8));
}

TEST(BulkOnlyWrappers, CommandWrapperBytes) {
    // The 31-byte wrapper starts with the bulk-only signature, and its multi-byte fields are
    // little-endian. For example, the transfer length 64 appears as 40 00 00 00 and the data-out
    // flag as 00.
    CommandBlockWrapper out = MakeCommandBlockWrapper(kCbwDataOut, 64);
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(&out), sizeof(out)),
              "55534243"
              "44332211"
              "40000000"
              "00"
              "00"
              "0A"
              "FF"
              "4F5452454C"
              "000000"
              "55"
              "000000000000");
    CommandBlockWrapper in = MakeCommandBlockWrapper(kCbwDataIn, 4166);
    // Bytes 8 to 12: 4166 is 0x1046, giving 46 10 00 00, and the data-in flag is 80.
    EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(&in) + 8, 5), "4610000080");
}

TEST(StatusWords, CommonConventions) {
    EXPECT_EQ(StatusWordToRv(0x9000), CKR_OK);
    // 0x6F87 comes back inside a wider value whose low 16 bits are the status word.
    EXPECT_EQ(StatusWordToRv(0x6F87), 0x80466F87UL);
    EXPECT_EQ(StatusWordToRv(0x6A82), CKR_DEVICE_ERROR);
    EXPECT_EQ(StatusWordToRv(sw::kExchangeFailed), CKR_DEVICE_ERROR);
    // When a second argument is given, kBufferTooSmall maps to that value.
    EXPECT_EQ(StatusWordToRv(sw::kBufferTooSmall, CKR_GENERAL_ERROR), CKR_GENERAL_ERROR);
}

}  // namespace
