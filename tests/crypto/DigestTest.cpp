// SM3 against the standard's examples and the folded outputs; the mbed TLS digests against
// NIST / RFC vectors; one-shot equal to chunked.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <functional>
#include <memory>

#include "crypto/CDigestObj.h"
#include "crypto/SM3Hash.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;
using hmtest::Str;

namespace {

// Calls Init first, so one object can be reused across calls, as KnownAnswersAndChunking does.
// Chunk 0 means one Update with the whole message; otherwise slices of chunk bytes with a shorter
// last one, e.g. 10 bytes at chunk 4 give 4, 4, 2. An empty message with chunk > 0 makes no Update
// call at all.
std::vector<uint8_t> Digest(CDigestObj& obj, const std::vector<uint8_t>& msg, size_t chunk) {
    obj.Init();
    if (chunk == 0) {
        obj.Update(msg.data(), msg.size());
    } else {
        for (size_t off = 0; off < msg.size(); off += chunk) {
            obj.Update(msg.data() + off, std::min(chunk, msg.size() - off));
        }
    }
    // Sized from GetDigestLen, so a wrong reported length shows up as a size mismatch in the
    // EXPECT_EQ comparison.
    std::vector<uint8_t> out(obj.GetDigestLen());
    obj.Final(out.data());
    return out;
}

// Gives an empty vector when EVP_Digest fails, so the comparison fails instead of matching a
// buffer of zeros; the EVP_MAX_MD_SIZE buffer is cut to the reported length.
std::vector<uint8_t> OpenSslSM3(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(msg.data(), msg.size(), out.data(), &length, EVP_sm3(), nullptr) != 1) return {};
    out.resize(length);
    return out;
}

// Drives the C interface with an output bit length; FoldedDigestsFollowTheWords expects 24 bytes
// for 192 bits and 20 for 160, six and five 32-bit words.
std::vector<uint8_t> SM3(const std::vector<uint8_t>& msg, uint32_t bits) {
    SM3Context ctx;
    SM3HashInit(&ctx, bits);
    SM3HashUpdate(&ctx, msg.data(), uint32_t(msg.size()));
    std::vector<uint8_t> out(SM3DigestBytes(bits));
    SM3HashFinal(&ctx, out.data());
    return out;
}

// Repeat("abcd", 16) is 64 bytes, exactly one SM3 block, so its padding fills a whole second
// block.
std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

}  // namespace

TEST(ObjSM3, StandardExamples) {
    CSM3Obj sm3;
    EXPECT_EQ(Digest(sm3, Str("abc"), 0),
              Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    EXPECT_EQ(Digest(sm3, Str(Repeat("abcd", 16)), 0),
              Hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"));
    EXPECT_EQ(Digest(sm3, {}, 0),
              Hex("1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"));
    EXPECT_EQ(sm3.GetDigestLen(), 32u);
}

TEST(ObjSM3, ChunkingAndPaddingBoundaries) {
    // 55 bytes pad within one block, 56 need a second; OpenSSL's SM3 is the independent
    // reference, and byte-wise equals one piece.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000}) {
        std::vector<uint8_t> msg(len);
        // The byte varies with position, so a dropped, repeated or reordered chunk changes the
        // digest.
        for (size_t i = 0; i < len; ++i) msg[i] = uint8_t(i * 7 + 3);
        CSM3Obj a, b;
        EXPECT_EQ(Digest(a, msg, 0), OpenSslSM3(msg)) << len;
        EXPECT_EQ(Digest(a, msg, 0), Digest(b, msg, 1)) << len;
        // 13 does not divide 64, so the pieces straddle block boundaries at varying offsets.
        EXPECT_EQ(Digest(a, msg, 0), Digest(b, msg, 13)) << len;
    }
}

// Splits the 256-bit digest into eight big-endian words s[0..7] and checks the shorter outputs
// against XORs of those words.
TEST(ObjSM3, FoldedDigestsFollowTheWords) {
    for (const std::string& text : {std::string("abc"), Repeat("abcd", 16)}) {
        const auto full = SM3(Str(text), 256);
        uint32_t s[8];
        for (int i = 0; i < 8; ++i) {
            s[i] = (uint32_t(full[4 * i]) << 24) | (uint32_t(full[4 * i + 1]) << 16) |
                   (uint32_t(full[4 * i + 2]) << 8) | full[4 * i + 3];
        }
        // Serialises each word big-endian, the inverse of the split above, so both sides compare
        // as bytes.
        auto words = [](std::initializer_list<uint32_t> w) {
            std::vector<uint8_t> out;
            for (uint32_t v : w) {
                for (int k = 3; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
            }
            return out;
        };
        EXPECT_EQ(SM3(Str(text), 192), words({s[0] ^ s[1] ^ s[4], s[1] ^ s[5], s[2] ^ s[6],
                                              s[3] ^ s[7], s[2] ^ s[5], s[3] ^ s[6]}));
        EXPECT_EQ(SM3(Str(text), 160), words({s[0] ^ s[1] ^ s[4], s[1] ^ s[2] ^ s[5], s[2] ^ s[6],
                                              s[3] ^ s[7], s[3] ^ s[6]}));
    }
}

// abc and empty are hex known answers for "abc" and for no input; label must equal GetTypeName
// exactly.
struct DigestCase {
    const char* name;
    std::function<std::unique_ptr<CDigestObj>()> make;
    size_t length;
    const char* abc;
    const char* empty;
    const char* label;
};

TEST(ObjDigest, KnownAnswersAndChunking) {
    const DigestCase cases[] = {
        {"MD2", [] { return std::make_unique<CMD2Obj>(); }, 16, "da853b0d3f88d99b30283a69e6ded6bb",
         "8350e5a3e24c153df2275c9f80692773", "MD2 Object"},
        {"MD5", [] { return std::make_unique<CMD5Obj>(); }, 16, "900150983cd24fb0d6963f7d28e17f72",
         "d41d8cd98f00b204e9800998ecf8427e", "MD5 Object"},
        {"SHA1", [] { return std::make_unique<CSHA1Obj>(); }, 20,
         "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "SHA-1 Object"},
        {"SHA224", [] { return std::make_unique<CSHA224Obj>(); }, 28,
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
         "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f", "SHA-224 Object"},
        {"SHA256", [] { return std::make_unique<CSHA256Obj>(); }, 32,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "SHA-256 Object"},
        {"SHA384", [] { return std::make_unique<CSHA384Obj>(); }, 48,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1"
         "4898b95b",
         "SHA-384 Object"},
        {"SHA512", [] { return std::make_unique<CSHA512Obj>(); }, 64,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
         "877eec2f63b931bd47417a81a538327af927da3e",
         "SHA-512 Object"},
    };
    // i ^ (i >> 8) makes each 256-byte run differ from the last; 3000 is not a multiple of 64 or
    // 128, so the last block is partial for every algorithm here.
    std::vector<uint8_t> longMsg(3000);
    for (size_t i = 0; i < longMsg.size(); ++i) longMsg[i] = uint8_t(i ^ (i >> 8));
    for (const auto& c : cases) {
        auto obj = c.make();
        EXPECT_EQ(obj->GetDigestLen(), c.length) << c.name;
        EXPECT_EQ(obj->GetTypeName(), c.label);
        EXPECT_EQ(Digest(*obj, Str("abc"), 0), Hex(c.abc)) << c.name;
        EXPECT_EQ(Digest(*obj, {}, 0), Hex(c.empty)) << c.name;
        const auto whole = Digest(*obj, longMsg, 0);
        EXPECT_EQ(Digest(*obj, longMsg, 1), whole) << c.name;
        EXPECT_EQ(Digest(*obj, longMsg, 77), whole) << c.name;
    }
}

// 56 bytes is 448 bits, so the length field cannot fit in the first block and padding needs a
// second; SHA-256 is also fed in 5-byte pieces.
TEST(ObjDigest, NistTwoBlockMessage) {
    const auto msg = Str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    CSHA1Obj sha1;
    CSHA256Obj sha256;
    EXPECT_EQ(Digest(sha1, msg, 0), Hex("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));
    EXPECT_EQ(Digest(sha256, msg, 5),
              Hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
}
