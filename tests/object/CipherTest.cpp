// Secret-key objects against published vectors: RC2 (RFC 2268), DES (FIPS 81), 3DES
// (SP 800-67), AES (FIPS 197, SP 800-38A), RC4; single call and split calls.
#include <gtest/gtest.h>

#include <cctype>

#include "crypto/RC2Cipher.h"
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CGenericSKObj.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;
using hmtest::Str;

namespace {

// Loads a key value into a fresh key object: default attributes first, then a one-attribute
// template holding CKA_VALUE. The const_cast is needed only because CK_ATTRIBUTE holds a non-const
// pointer. An ASSERT inside a void helper returns from the helper alone, so the calling test
// carries on after a failure here.
template <typename Key>
void LoadKey(Key& key, const std::vector<uint8_t>& value) {
    ASSERT_EQ(key.InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE attr = {CKA_VALUE, const_cast<uint8_t*>(value.data()), CK_ULONG(value.size())};
    ASSERT_EQ(key.ApplyTemplate(&attr, 1), CKR_OK);
}

}  // namespace

TEST(ObjRC2, KeyObjectMechanismChecks) {
    CRC2KeyObj key(1);
    LoadKey(key, Hex("88bca90e90875a7f0f79c384627bafb2"));
    CK_ULONG bits = 64;
    // Effective bits 64 and an 8-byte IV. This structure is the CBC parameter, and in ecb16 it is
    // also passed to ECB as a parameter larger than a CK_ULONG.
    CK_RC2_CBC_PARAMS cbc = {64, {1, 2, 3, 4, 5, 6, 7, 8}};
    uint32_t shortParam = 64;
    CK_MECHANISM ecb8 = {CKM_RC2_ECB, &bits, sizeof(bits)};
    CK_MECHANISM ecb16 = {CKM_RC2_ECB, &cbc, sizeof(cbc)};
    // ECB accepts a parameter of sizeof(bits) or the larger CBC structure, but the checks below
    // refuse one of four bytes.
    CK_MECHANISM ecb4 = {CKM_RC2_ECB, &shortParam, 4};
    CK_MECHANISM cbcMech = {CKM_RC2_CBC, &cbc, sizeof(cbc)};
    CK_MECHANISM nullParam = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM otherType = {CKM_AES_ECB, &bits, sizeof(bits)};
    EXPECT_EQ(key.UpdateInternalKey(&ecb8), CKR_OK);
    EXPECT_EQ(key.UpdateInternalKey(&ecb16), CKR_OK);
    EXPECT_EQ(key.UpdateInternalKey(&ecb4), CKR_MECHANISM_PARAM_INVALID);
    // A null parameter gives CKR_MECHANISM_PARAM_INVALID even for an AES mechanism, while the same
    // AES mechanism with a parameter gives CKR_MECHANISM_INVALID on the next line. So the
    // parameter is checked before the mechanism type.
    EXPECT_EQ(key.UpdateInternalKey(&nullParam), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(key.UpdateInternalKey(&otherType), CKR_MECHANISM_INVALID);
    EXPECT_EQ(key.UpdateInternalKey(nullptr), CKR_ARGUMENTS_BAD);
    // The last successful update sets the schedule the next step uses. Here that is CBC with 64
    // effective bits taken from cbc.
    ASSERT_EQ(key.UpdateInternalKey(&cbcMech), CKR_OK);
    uint8_t out[8];
    // Encrypts one zero block straight through GetSchedule(), bypassing the object's cipher calls.
    // The result depends only on the key and the effective bits of the last update.
    rc2_crypt_ecb(Hex("0000000000000000").data(), out, &key.GetSchedule(), true);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Hex("1a807d272bbe5db1"));
}

TEST(ObjDES, EcbAndCbcVectors) {
    // SetKey alone, with no attributes and no UpdateInternalKey, is enough for ECB on this object.
    CDESKeyObj key(0xF0000000);
    const auto k = Hex("0123456789abcdef");
    key.SetKey(k.data());
    const auto plain = Str("Now is the time for all ");
    std::vector<uint8_t> out(24), back(24);
    // Only the first 8-byte block is encrypted and checked. The CBC part below overwrites the rest
    // of out.
    ASSERT_EQ(key.ecb_Encrypt(plain.data(), out.data(), 8), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), Hex("3fa40e8a984d4815"));
    ASSERT_EQ(key.ecb_Decrypt(out.data(), back.data(), 8), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 8), Str("Now is t"));

    CDESKeyObj obj(1);
    LoadKey(obj, k);
    CK_BYTE ivBytes[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
    CK_MECHANISM mech = {CKM_DES_CBC, ivBytes, 8};
    // The IV also travels in iv to each cbc_ call, and each call overwrites it with its last
    // ciphertext block. That is how the second call below continues the first.
    ASSERT_EQ(obj.UpdateInternalKey(&mech), CKR_OK);
    std::vector<uint8_t> iv(ivBytes, ivBytes + 8);
    // Split in two calls: the IV carries the chain.
    ASSERT_EQ(obj.cbc_Encrypt(plain.data(), out.data(), 16, iv.data()), CKR_OK);
    ASSERT_EQ(obj.cbc_Encrypt(plain.data() + 16, out.data() + 16, 8, iv.data()), CKR_OK);
    EXPECT_EQ(out, Hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"));
    // Encryption advanced iv, so it is reset before one 24-byte decryption that must undo the
    // two-part encryption.
    iv.assign(ivBytes, ivBytes + 8);
    ASSERT_EQ(obj.cbc_Decrypt(out.data(), back.data(), 24, iv.data()), CKR_OK);
    EXPECT_EQ(back, plain);

    // A length that is not whole blocks is refused and leaves the output alone.
    std::vector<uint8_t> untouched(24, 0xAA);
    // 20 is not a multiple of the 8-byte DES block; both modes refuse it before writing.
    EXPECT_NE(obj.cbc_Encrypt(plain.data(), untouched.data(), 20, iv.data()), CKR_OK);
    EXPECT_NE(obj.ecb_Encrypt(plain.data(), untouched.data(), 20), CKR_OK);
    EXPECT_EQ(untouched, std::vector<uint8_t>(24, 0xAA));
}

TEST(ObjDES, BlockSizesAndKeyChecks) {
    CDESKeyObj des(1);
    // Only default attributes, so this object holds no CKA_VALUE.
    ASSERT_EQ(des.InitDefaultAttrs(), CKR_OK);
    CK_MECHANISM m = {CKM_DES_ECB, nullptr, 0};
    CK_ULONG size = 0;
    EXPECT_EQ(des.GetBlockSize(&m, &size), CKR_OK);
    EXPECT_EQ(size, 8u);
    m.mechanism = CKM_DES_CFB64;
    EXPECT_EQ(des.GetBlockSize(&m, &size), CKR_OK);
    // CFB64 is reported with a block size of 1, while ECB reports 8.
    EXPECT_EQ(size, 1u);
    m.mechanism = CKM_DES3_CBC;
    size = 99;
    // A refused mechanism must leave the size as the caller set it, 99 here.
    EXPECT_EQ(des.GetBlockSize(&m, &size), CKR_MECHANISM_INVALID);
    EXPECT_EQ(size, 99u);
    // The missing value is what the update reports, even though GetBlockSize just refused this
    // 3DES mechanism for a DES object.
    EXPECT_EQ(des.UpdateInternalKey(&m), CKR_TEMPLATE_INCOMPLETE);

    C3DESKeyObj des3(1);
    LoadKey(des3, Hex("0123456789abcdef0123456789abcdef"));  // 16 bytes: too short
    // The same mechanism on a 3DES object gets past the mechanism check and stops on the key
    // length.
    EXPECT_EQ(des3.UpdateInternalKey(&m), CKR_KEY_SIZE_RANGE);

    CGenericSKObj generic(1);
    LoadKey(generic, Hex("00112233"));
    // A generic secret object refuses any mechanism it is given, accepts a null one, and has no
    // block size for DES3 CBC.
    EXPECT_EQ(generic.UpdateInternalKey(&m), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(generic.UpdateInternalKey(nullptr), CKR_OK);
    EXPECT_EQ(generic.GetBlockSize(&m, &size), CKR_GENERAL_ERROR);
}

TEST(ObjDES3, ThreeKeyVector) {
    C3DESKeyObj key(1);
    // The spaces only group the 24 key bytes into three 8-byte parts; the test relies on Hex
    // ignoring them.
    LoadKey(key, Hex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123"));
    CK_MECHANISM m = {CKM_DES3_ECB, nullptr, 0};
    ASSERT_EQ(key.UpdateInternalKey(&m), CKR_OK);
    const auto plain = Str("The qufck brown fox jump");
    std::vector<uint8_t> out(24), back(24);
    ASSERT_EQ(key.ecb_Encrypt(plain.data(), out.data(), 24), CKR_OK);
    EXPECT_EQ(out, Hex("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"));
    ASSERT_EQ(key.ecb_Decrypt(out.data(), back.data(), 24), CKR_OK);
    EXPECT_EQ(back, plain);

    // CBC: first block equals ECB of plain XOR IV; decrypt round-trips over split calls.
    std::vector<uint8_t> iv(8, 0), cbc(24);
    // With a zero IV the XOR leaves the first plaintext block unchanged, so CBC's first block must
    // equal ECB's first block above.
    ASSERT_EQ(key.cbc_Encrypt(plain.data(), cbc.data(), 24, iv.data()), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(cbc.begin(), cbc.begin() + 8), Hex("A826FD8CE53B855F"));
    iv.assign(8, 0);
    // Encryption advanced iv, so it is zeroed again. The decryption is split into 8 and 16 bytes,
    // with iv carrying the chain between the two calls.
    ASSERT_EQ(key.cbc_Decrypt(cbc.data(), back.data(), 8, iv.data()), CKR_OK);
    ASSERT_EQ(key.cbc_Decrypt(cbc.data() + 8, back.data() + 8, 16, iv.data()), CKR_OK);
    EXPECT_EQ(back, plain);
}

TEST(ObjAES, Fips197AndSp80038aVectors) {
    CAESKeyObj key(1);
    LoadKey(key, Hex("000102030405060708090a0b0c0d0e0f"));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(key.UpdateInternalKey(&ecb), CKR_OK);
    std::vector<uint8_t> out(16), back(16);
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    ASSERT_EQ(key.ecb_Encrypt(plain.data(), out.data(), 16), CKR_OK);
    EXPECT_EQ(out, Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    ASSERT_EQ(key.ecb_Decrypt(out.data(), back.data(), 16), CKR_OK);
    EXPECT_EQ(back, plain);

    CAESKeyObj cbcKey(1);
    LoadKey(cbcKey, Hex("2b7e151628aed2a6abf7158809cf4f3c"));
    auto iv = Hex("000102030405060708090a0b0c0d0e0f");
    // The mechanism takes the SP 800-38A IV. The cbc_ calls below then advance the same vector in
    // place.
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), 16};
    ASSERT_EQ(cbcKey.UpdateInternalKey(&cbc), CKR_OK);
    const auto pt = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::vector<uint8_t> ct(32), rt(32);
    ASSERT_EQ(cbcKey.cbc_Encrypt(pt.data(), ct.data(), 16, iv.data()), CKR_OK);
    ASSERT_EQ(cbcKey.cbc_Encrypt(pt.data() + 16, ct.data() + 16, 16, iv.data()), CKR_OK);
    EXPECT_EQ(ct, Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
    // The two encryptions advanced iv to the last ciphertext block, so it is restored for the
    // single 32-byte decryption.
    iv = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(cbcKey.cbc_Decrypt(ct.data(), rt.data(), 32, iv.data()), CKR_OK);
    EXPECT_EQ(rt, pt);
    std::vector<uint8_t> untouched(32, 0xAA);
    // iv was advanced by the decryption. That does not matter here, because a 20-byte request is
    // not whole 16-byte blocks and is refused before iv is used.
    EXPECT_NE(cbcKey.cbc_Encrypt(pt.data(), untouched.data(), 20, iv.data()), CKR_OK);
    EXPECT_EQ(untouched, std::vector<uint8_t>(32, 0xAA));
}

// One key object serves every stream that uses it: the context it keeps running between steps
// must never leak one stream's chaining value into another, nor outlive a new key.
TEST(ObjAES, StepsOfInterleavedStreamsAndNewKeys) {
    const auto k1 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto k2 = Hex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> plain(64);
    // Each byte is i * 7 + 1 truncated to 8 bits. For example, i = 63 gives 442 - 256 = 186, so
    // the four blocks differ.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
    // Reference: a fresh object, the whole buffer in one call.
    auto oneShot = [&](const std::vector<uint8_t>& key, std::vector<uint8_t> iv, bool encrypt,
                       const std::vector<uint8_t>& in) {
        CAESKeyObj fresh(1);
        LoadKey(fresh, key);
        std::vector<uint8_t> out(in.size());
        // SetKey after LoadKey sets the schedule directly; no UpdateInternalKey is called on this
        // path.
        EXPECT_EQ(fresh.SetKey(key.data(), CK_ULONG(key.size())), CKR_OK);
        EXPECT_EQ(encrypt ? fresh.cbc_Encrypt(in.data(), out.data(), CK_ULONG(in.size()), iv.data())
                          : fresh.cbc_Decrypt(in.data(), out.data(), CK_ULONG(in.size()), iv.data()),
                  CKR_OK);
        return out;
    };
    const std::vector<uint8_t> ivA(16, 0x01), ivB(16, 0x02);
    // Reference ciphertexts of one plaintext under two IVs. Any chaining value that strays from
    // one stream into another would show as a mismatch with these.
    const auto ctA = oneShot(k1, ivA, true, plain), ctB = oneShot(k1, ivB, true, plain);

    CAESKeyObj key(1);
    LoadKey(key, k1);
    ASSERT_EQ(key.SetKey(k1.data(), 16), CKR_OK);
    // Two encryptions and a decryption interleaved step by step on one object.
    auto chainA = ivA, chainB = ivB, chainD = ivA;
    std::vector<uint8_t> outA(64), outB(64), back(64);
    // Four steps of one 16-byte block each. In every step the object serves A, then B, then D, so
    // a value left over from one stream would reach the next.
    for (size_t off = 0; off < 64; off += 16) {
        ASSERT_EQ(key.cbc_Encrypt(&plain[off], &outA[off], 16, chainA.data()), CKR_OK);
        ASSERT_EQ(key.cbc_Encrypt(&plain[off], &outB[off], 16, chainB.data()), CKR_OK);
        ASSERT_EQ(key.cbc_Decrypt(&ctA[off], &back[off], 16, chainD.data()), CKR_OK);
    }
    EXPECT_EQ(outA, ctA);
    EXPECT_EQ(outB, ctB);
    EXPECT_EQ(back, plain);
    // A stream restarted at its start after its last step, and one whose caller changed the
    // chaining value between steps.
    chainA = ivA;
    // One 64-byte call from ivA, after A's stepwise run has ended, must give ctA again.
    ASSERT_EQ(key.cbc_Encrypt(plain.data(), outA.data(), 64, chainA.data()), CKR_OK);
    EXPECT_EQ(outA, ctA);
    auto chain = ivA;
    // The first half advances chain from ivA. The caller then overwrites it with ivB, and the
    // second half must follow ivB alone, matching a fresh encryption of the last 32 bytes from
    // ivB.
    ASSERT_EQ(key.cbc_Encrypt(plain.data(), outA.data(), 32, chain.data()), CKR_OK);
    chain = ivB;
    ASSERT_EQ(key.cbc_Encrypt(plain.data() + 32, outA.data() + 32, 32, chain.data()), CKR_OK);
    const std::vector<uint8_t> tail(plain.begin() + 32, plain.end());
    const auto ctTail = oneShot(k1, ivB, true, tail);
    EXPECT_TRUE(std::equal(ctTail.begin(), ctTail.end(), outA.begin() + 32));
    // A new key, continued from the chaining value the old key's stream ended on.
    for (const bool encrypt : {true, false}) {
        // Each round starts over on k1 from ivA. In the decrypt round, plain is fed in as
        // ciphertext, which CBC decryption takes as whole blocks like any other.
        ASSERT_EQ(key.SetKey(k1.data(), 16), CKR_OK);
        chain = ivA;
        ASSERT_EQ(encrypt ? key.cbc_Encrypt(plain.data(), outA.data(), 64, chain.data())
                          : key.cbc_Decrypt(plain.data(), outA.data(), 64, chain.data()),
                  CKR_OK);
        // ended is the chaining value after 64 bytes under k1. After SetKey with k2, the next call
        // must equal a fresh k2 object given ended as its IV.
        const std::vector<uint8_t> ended = chain;
        ASSERT_EQ(key.SetKey(k2.data(), 16), CKR_OK);
        ASSERT_EQ(encrypt ? key.cbc_Encrypt(plain.data(), outA.data(), 64, chain.data())
                          : key.cbc_Decrypt(plain.data(), outA.data(), 64, chain.data()),
                  CKR_OK);
        EXPECT_EQ(outA, oneShot(k2, ended, encrypt, plain)) << (encrypt ? "encrypt" : "decrypt");
    }
}

TEST(ObjAES, MechanismAndKeyChecks) {
    CAESKeyObj key(1);
    LoadKey(key, Hex("000102030405060708090a0b0c0d0e"));  // 15 bytes
    uint8_t iv8[8] = {0};
    CK_MECHANISM cbc8 = {CKM_AES_CBC, iv8, 8};
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM other = {CKM_DES_ECB, nullptr, 0};
    // With a 15-byte key, an 8-byte AES IV and a DES mechanism are both refused as mechanisms.
    // Only the valid ECB request reaches the key-length check, so the mechanism is checked first.
    EXPECT_EQ(key.UpdateInternalKey(&cbc8), CKR_MECHANISM_INVALID);
    EXPECT_EQ(key.UpdateInternalKey(&other), CKR_MECHANISM_INVALID);
    EXPECT_EQ(key.UpdateInternalKey(&ecb), CKR_KEY_SIZE_RANGE);
    uint8_t block[16] = {0};
    // The failed update left no usable schedule, so encryption fails.
    EXPECT_NE(key.ecb_Encrypt(block, block, 16), CKR_OK);  // no usable schedule
    const auto k24 = Hex("000102030405060708090a0b0c0d0e0f1011121314151617");
    // SetKey refuses 24 bytes and accepts 16 from the same buffer.
    EXPECT_EQ(key.SetKey(k24.data(), 24), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(key.SetKey(k24.data(), 16), CKR_OK);
}

TEST(ObjRC4, StreamsArePerOperation) {
    CRC4KeyObj key(1);
    LoadKey(key, Str("Key"));
    // RC4 accepts even a digest mechanism with no parameter.
    CK_MECHANISM any = {CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(key.UpdateInternalKey(&any), CKR_OK);
    const auto plain = Str("Plaintext");
    std::vector<uint8_t> a(plain.size()), b(plain.size());
    // Each NewStream starts from the key's initial state. Crypt is static, so all running state
    // lives in the stream passed to it.
    CRC4Stream s1 = key.NewStream();
    CRC4Stream s2 = key.NewStream();
    // Interleaved use of two streams of one key: each gives the published result.
    ASSERT_EQ(CRC4KeyObj::Crypt(s1, plain.data(), a.data(), 4), CKR_OK);
    ASSERT_EQ(CRC4KeyObj::Crypt(s2, plain.data(), b.data(), 9), CKR_OK);
    ASSERT_EQ(CRC4KeyObj::Crypt(s1, plain.data() + 4, a.data() + 4, 5), CKR_OK);
    EXPECT_EQ(a, Hex("bbf316e8d940af0ad3"));
    EXPECT_EQ(b, a);
    CK_ULONG size = 0;
    // RC4 reports a block size of 1 for any mechanism it accepts.
    EXPECT_EQ(key.GetBlockSize(&any, &size), CKR_OK);
    EXPECT_EQ(size, 1u);
}

TEST(ObjSecretKey, DefaultsAndLabels) {
    CAESKeyObj aes(1);
    ASSERT_EQ(aes.InitDefaultAttrs(), CKR_OK);
    CK_ULONG cls = 0, keyType = 0;
    CK_ATTRIBUTE get[] = {{CKA_CLASS, &cls, sizeof(cls)},
                          {CKA_KEY_TYPE, &keyType, sizeof(keyType)}};
    ASSERT_EQ(aes.GetAttributeValue(get, 2), CKR_OK);
    EXPECT_EQ(cls, CKO_SECRET_KEY);
    EXPECT_EQ(keyType, CKK_AES);
    EXPECT_EQ(aes.GetTypeName(), "AES Object");
    EXPECT_EQ(CDESKeyObj(1).GetTypeName(), "DES Object");
    EXPECT_EQ(C3DESKeyObj(1).GetTypeName(), "3DES Object");
    EXPECT_EQ(CRC2KeyObj(1).GetTypeName(), "RC2 Object");
    EXPECT_EQ(CRC4KeyObj(1).GetTypeName(), "RC4 Object");
    EXPECT_EQ(CGenericSKObj(1).GetTypeName(), "General Secret Object");
    // A secret key object is private by default.
    EXPECT_TRUE(aes.IsPrivate());
    EXPECT_NE(aes.GetAttr(CKA_CHECK_VALUE), nullptr);  // supplementary attribute
}
