// Encryption, decryption and digests through a session: published vectors single- and
// multi-part, padding edges, and the key checks at Init and at every data step.
#include <algorithm>
#include <functional>

#include "SessionFixture.h"
#include "session/OperationFlags.h"
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CP11Obj_Data.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "object/CSCB2KeyObj.h"
#include "object/CSSF33KeyObj.h"
#include "runtime/pkcs11_vendor.h"

namespace {

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Repeat(const Bytes& block, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out = Cat(out, block);
    return out;
}

}  // namespace

// Fixture for the cipher and digest tests. RunSingle and RunSplit drive one whole operation
// through Init and the one-shot or multi-part calls. Each keeps the return code in *rv so a test
// can check expected failures as well as results.
class CipherSessionTest : public SessionTest {
protected:
    // Secret keys are private by default.
    CipherSessionTest() { SetLoginState(CSlot::LOGIN_USER); }

    using Step = std::function<CK_RV(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)>;

    // Starts the operation through Init, then runs Encrypt or Decrypt over the whole input via the
    // fixture's CallForBytes. The call's return code lands in *rv and the produced bytes in out.
    Bytes RunSingle(bool encrypt, const CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const Bytes& in,
                    CK_RV* rv) {
        Init(encrypt, mech, key);
        Bytes out;
        *rv = CallForBytes(
            [&](CK_BYTE* o, CK_ULONG* l) {
                return encrypt ? session->Encrypt(*slot(), in.data(), in.size(), o, l)
                               : session->Decrypt(*slot(), in.data(), in.size(), o, l);
            },
            &out);
        return out;
    }
    // Two updates split at `split`, then the final step.
    Bytes RunSplit(bool encrypt, const CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const Bytes& in,
                   size_t split, CK_RV* rv) {
        // Runs updates over [0, split) and [split, in.size()), then the final step. Split 0 makes
        // the first update empty and split == in.size() makes the second empty. The result is
        // every update's output followed by the final output, so it equals RunSingle's result only
        // when the session carries partial blocks across the calls.
        Init(encrypt, mech, key);
        Bytes out;
        // Each pair is a half-open byte range of the input. With split 4 and a 16-byte input, the
        // ranges are [0,4) and [4,16).
        for (auto [from, to] : {std::pair<size_t, size_t>{0, split}, {split, in.size()}}) {
            Bytes part;
            *rv = CallForBytes(
                [&](CK_BYTE* o, CK_ULONG* l) {
                    return encrypt ? session->EncryptUpdate(*slot(), in.data() + from, to - from, o, l)
                                   : session->DecryptUpdate(*slot(), in.data() + from, to - from, o, l);
                },
                &part);
            // A failed update returns the output gathered so far and never calls the final step,
            // leaving *rv at the update's failure.
            if (*rv != CKR_OK) return out;
            out = Cat(out, part);
        }
        // The final step releases whatever the updates held back, such as a padding block when
        // encrypting with CBC_PAD.
        Bytes last;
        *rv = CallForBytes(
            [&](CK_BYTE* o, CK_ULONG* l) {
                return encrypt ? session->EncryptFinal(*slot(), o, l) : session->DecryptFinal(*slot(), o, l);
            },
            &last);
        return Cat(out, last);
    }
    // The two halves of the pair as session keys.
    struct RsaHandles {
        CK_OBJECT_HANDLE pub, prv;
    };
    // Copies both templates and appends CKA_TOKEN false, so the pair exists only as session
    // objects. The public handle comes first, matching the member order of RsaHandles.
    RsaHandles AddSessionPair(RsaKeyPair& rsa) {
        Template pub = rsa.Public(), prv = rsa.Private();
        pub.push_back({CKA_TOKEN, &g_false, 1});
        prv.push_back({CKA_TOKEN, &g_false, 1});
        return {Add<CP11Obj_RSAPubKey>(pub), Add<CP11Obj_RSAPrvKey>(prv)};
    }
    // Asserts inside this void helper, where gtest's ASSERT may return. The helper only starts the
    // operation and takes no data.
    void Init(bool encrypt, const CK_MECHANISM& mech, CK_OBJECT_HANDLE key) {
        ASSERT_EQ(encrypt ? session->EncryptInit(*slot(), &mech, key)
                          : session->DecryptInit(*slot(), &mech, key),
                  CKR_OK);
    }
};

// Published vectors: AES-128-CBC (SP 800-38A F.2.1), TDES-ECB (SP 800-67), RC2 (RFC 2268, the
// 128-bit vector repeated; in CBC its chain makes the same blocks), RC4 (RFC 6229).
TEST_F(CipherSessionTest, MultiPartEqualsSinglePartAtBlockBoundaries) {
    // One 8-byte RC2 cipher block that the RC2 rows reuse as their expected output.
    const Bytes rc2Block = HexBytes("2269552ab0f85ca6");
    CK_RC2_PARAMS rc2Bits = 128;
    // RC2 CBC with 128 effective bits and an all-zero IV. Block 1 is E(0 xor 0) = rc2Block. Block
    // 2 is E(rc2Block xor rc2Block) = E(0) = rc2Block again, which is why Repeat(rc2Block, 2) is
    // the expected text.
    CK_RC2_CBC_PARAMS rc2Cbc = {128, {0}};
    Bytes aesIv = HexBytes("000102030405060708090a0b0c0d0e0f");
    // Each row is a key, a mechanism, a plaintext/ciphertext pair and the split points for
    // RunSplit. The splits sit on, just before and just after block boundaries, and include the
    // empty first or second update.
    struct Vector {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM mech;
        Bytes plain, cipher;
        std::vector<size_t> splits;
    } vectors[] = {
        {"AES-CBC", AddSecret<CAESKeyObj>(HexBytes("2b3f4c92420bce57e3989dce43c2c7c5")),
         {CKM_AES_CBC, aesIv.data(), 16},
         HexBytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
         HexBytes("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"),
         {0, 1, 15, 16, 17, 31, 32}},
        {"3DES-ECB",
         AddSecret<C3DESKeyObj>(
             HexBytes("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123")),
         {CKM_DES3_ECB, nullptr, 0},
         Bytes{'T', 'h', 'e', ' ', 'q', 'u', 'f', 'c', 'k', ' ', 'b', 'r',
               'o', 'w', 'n', ' ', 'f', 'o', 'x', ' ', 'j', 'u', 'm', 'p'},
         HexBytes("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"),
         {7, 8, 9, 16}},
        {"RC2-ECB", AddSecret<CRC2KeyObj>(HexBytes("88333dd7dc0698b55168795b5e37d6ba")),
         {CKM_RC2_ECB, &rc2Bits, sizeof(rc2Bits)},
         Bytes(24, 0), Repeat(rc2Block, 3), {1, 8, 16}},
        {"RC2-CBC", AddSecret<CRC2KeyObj>(HexBytes("88333dd7dc0698b55168795b5e37d6ba")),
         {CKM_RC2_CBC, &rc2Cbc, sizeof(rc2Cbc)},
         Cat(Bytes(8, 0), rc2Block), Repeat(rc2Block, 2), {4, 8, 12}},
        {"RC4", AddSecret<CRC4KeyObj>(HexBytes("0102030405")), {CKM_RC4, nullptr, 0},
         Bytes(32, 0),
         HexBytes("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"),
         {1, 16, 17}},
    };
    // Each vector is checked four ways: single-part in both directions, then split at every listed
    // point in both directions.
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        CK_RV rv;
        EXPECT_EQ(RunSingle(true, v.mech, v.key, v.plain, &rv), v.cipher);
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(RunSingle(false, v.mech, v.key, v.cipher, &rv), v.plain);
        EXPECT_EQ(rv, CKR_OK);
        // For AES the splits 15, 16 and 17 put the cut one byte before, on and after the first
        // 16-byte boundary. RC4 has no blocks, so its splits only check that a stream cipher holds
        // nothing back.
        for (size_t split : v.splits) {
            SCOPED_TRACE(split);
            EXPECT_EQ(RunSplit(true, v.mech, v.key, v.plain, split, &rv), v.cipher);
            EXPECT_EQ(rv, CKR_OK);
            EXPECT_EQ(RunSplit(false, v.mech, v.key, v.cipher, split, &rv), v.plain);
            EXPECT_EQ(rv, CKR_OK);
        }
    }
}

// Every block-cipher mechanism reaches its key class both ways: ECB encrypts equal blocks
// alike, CBC chains them (the test token's own ciphers are a plain XOR: for them only the round
// trip shows).
TEST_F(CipherSessionTest, EveryBlockCipherMechanismRunsOnItsKeyClass) {
    // The SSF33 and SCB2 rows below run their ECB mechanisms on the test token, which is told here
    // that it has them.
    token.SetHwMechanisms({CKM_SSF33_ECB, CKM_SCB2_ECB});
    Bytes iv(16, 0x5a);
    const struct Kind {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE ecb, cbc, cbcPad;
        CK_ULONG block;
        bool chains;  // a real cipher, whose CBC differs from its ECB
    } kinds[] = {
        {"DES", AddSecret<CDESKeyObj>(HexBytes("0123456789abcdef")), CKM_DES_ECB, CKM_DES_CBC,
         CKM_DES_CBC_PAD, 8, true},
        {"3DES", AddSecret<C3DESKeyObj>(HexBytes("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123")),
         CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD, 8, true},
        {"AES", AddSecret<CAESKeyObj>(Bytes(16, 0x42)), CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD,
         16, true},
        {"SSF33", AddSecret<CSSF33KeyObj>(Bytes(16, 0x42)), CKM_SSF33_ECB, CKM_SSF33_CBC,
         CKM_SSF33_CBC_PAD, 16, false},
        {"SCB2", AddSecret<CSCB2KeyObj>(Bytes(16, 0x42)), CKM_SCB2_ECB, CKM_SCB2_CBC,
         CKM_SCB2_CBC_PAD, 16, false},
    };
    for (const Kind& k : kinds) {
        // Two identical blocks of 0x33. Under ECB a real cipher must give two identical cipher
        // blocks; under CBC the chaining must make them differ.
        const Bytes plain(2 * k.block, 0x33);  // two equal blocks
        for (CK_MECHANISM_TYPE m : {k.ecb, k.cbc, k.cbcPad}) {
            SCOPED_TRACE(std::string(k.name) + " mechanism " + std::to_string(m));
            const bool ecb = m == k.ecb;
            // ECB takes no parameter. CBC and CBC_PAD take the IV with a length of exactly one
            // block.
            const CK_MECHANISM mech = {m, ecb ? nullptr : iv.data(), ecb ? 0 : k.block};
            CK_RV rv;
            const Bytes cipher = RunSingle(true, mech, k.key, plain, &rv);
            ASSERT_EQ(rv, CKR_OK);
            // CBC_PAD on a whole number of blocks adds one full padding block: 16 bytes become 24
            // for DES, and 32 become 48 for AES.
            ASSERT_EQ(cipher.size(), m == k.cbcPad ? plain.size() + k.block : plain.size());
            // Only the first plain.size() bytes are compared. This holds for the XOR ciphers too,
            // since 0x33 xor 0x42 differs from 0x33.
            EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + plain.size()), plain);
            if (k.chains) {
                // Compares the first cipher block with the second. This check is made only for
                // real ciphers, because the token's XOR ciphers would give equal blocks in any
                // mode.
                const bool alike =
                    std::equal(cipher.begin(), cipher.begin() + k.block, cipher.begin() + k.block);
                EXPECT_EQ(alike, ecb);
            }
            // The round trip is the check that every kind shares, the XOR ones included.
            EXPECT_EQ(RunSingle(false, mech, k.key, cipher, &rv), plain);
            EXPECT_EQ(rv, CKR_OK);
        }
    }
}

TEST_F(CipherSessionTest, Sha256MultiPartEqualsSinglePart) {
    // 56 bytes: one byte more than the 55 that fit, with SHA-256's padding and length, into a
    // single 64-byte block.
    const Bytes msg = {'a', 'b', 'c', 'd', 'b', 'c', 'd', 'e', 'c', 'd', 'e', 'f', 'd', 'e',
                       'f', 'g', 'e', 'f', 'g', 'h', 'f', 'g', 'h', 'i', 'g', 'h', 'i', 'j',
                       'h', 'i', 'j', 'k', 'i', 'j', 'k', 'l', 'j', 'k', 'l', 'm', 'k', 'l',
                       'm', 'n', 'l', 'm', 'n', 'o', 'm', 'n', 'o', 'p', 'n', 'o', 'p', 'q'};
    const Bytes expected =
        HexBytes("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(session->DigestInit(&sha256), CKR_OK);
    Bytes single;
    ASSERT_EQ(CallForBytes([&](CK_BYTE* o, CK_ULONG* l) {
                  return session->Digest(msg.data(), msg.size(), o, l);
              },
              &single),
              CKR_OK);
    EXPECT_EQ(single, expected);
    // Split 0 empties the first update and 56 the second. Split 55 leaves a single byte for the
    // second update, and 1 leaves a single byte for the first.
    for (size_t split : {0, 1, 55, 56}) {
        ASSERT_EQ(session->DigestInit(&sha256), CKR_OK);
        ASSERT_EQ(session->DigestUpdate(msg.data(), split), CKR_OK);
        ASSERT_EQ(session->DigestUpdate(msg.data() + split, msg.size() - split), CKR_OK);
        Bytes multi;
        ASSERT_EQ(CallForBytes([&](CK_BYTE* o, CK_ULONG* l) { return session->DigestFinal(o, l); },
                               &multi),
                  CKR_OK);
        EXPECT_EQ(multi, expected) << split;
    }
    // A sign-with-hash mechanism is refused by DigestInit, even though it names a hash.
    CK_MECHANISM notDigest = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(session->DigestInit(&notDigest), CKR_MECHANISM_INVALID);
}

TEST_F(CipherSessionTest, BlockPaddingAddsAWholeBlockAndRefusesBadPads) {
    Bytes iv(16, 0x11);
    const CK_OBJECT_HANDLE key = AddSecret<CAESKeyObj>(Bytes(16, 0x42));
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, iv.data(), 16};
    CK_MECHANISM raw = {CKM_AES_CBC, iv.data(), 16};
    CK_RV rv;
    const Bytes plain(16, 0x33);
    // 16 bytes of data already fill a block, so CBC_PAD adds a whole block of padding and gives 32
    // bytes.
    const Bytes cipher = RunSingle(true, pad, key, plain, &rv);
    ASSERT_EQ(cipher.size(), 32u);
    // Decrypting without padding exposes the pad: sixteen bytes of 0x10, each holding the pad
    // length 16.
    EXPECT_EQ(RunSingle(false, raw, key, cipher, &rv), Cat(plain, Bytes(16, 0x10)));
    // Empty input still gains a full padding block, giving 16 bytes.
    EXPECT_EQ(RunSingle(true, pad, key, {}, &rv).size(), 16u);
    // Split 20 falls four bytes into the second block. The padded result must match the
    // single-part one.
    EXPECT_EQ(RunSplit(true, pad, key, Cat(plain, plain), 20, &rv),
              RunSingle(true, pad, key, Cat(plain, plain), &rv));

    // Blocks whose last byte is 0 or above the block size are no padding.
    for (CK_BYTE last : {CK_BYTE(0x00), CK_BYTE(0x11)}) {
        // 32 bytes of 0x05 with the last byte swapped. A last byte of 0x05 would read as a valid
        // 5-byte pad. 0x00 and 0x11 (17, above the 16-byte block) do not, and both are rejected.
        Bytes bad(32, 0x05);
        bad.back() = last;
        // Encrypted without padding, so the chosen last byte is exactly what the padded decryption
        // finds.
        const Bytes badCipher = RunSingle(true, raw, key, bad, &rv);
        RunSingle(false, pad, key, badCipher, &rv);
        EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
        // Splitting at 16 moves the pad check to the multi-part path, which must report the same
        // error.
        RunSplit(false, pad, key, badCipher, 16, &rv);
        EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
        Bytes out(32);
        CK_ULONG len = 32;
        // The failed multi-part decryption ended the operation, so a further DecryptFinal finds
        // none.
        EXPECT_EQ(session->DecryptFinal(*slot(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

        // Straight into a buffer of room: the blocks before the bad pad leave no plaintext.
        Init(false, pad, key);
        // room starts as 0xEE. Every good plaintext byte would be 0x05, so a count of zero shows
        // that nothing from either block was written.
        Bytes room(32, 0xEE);
        len = CK_ULONG(room.size());
        EXPECT_EQ(session->Decrypt(*slot(), badCipher.data(), CK_ULONG(badCipher.size()),
                                   room.data(), &len),
                  CKR_ENCRYPTED_DATA_LEN_RANGE);
        EXPECT_EQ(std::count(room.begin(), room.end(), CK_BYTE(0x05)), 0);
    }
}

// k - 11 bytes still fit one PKCS#1 block; OpenSSL decrypts every block.
TEST_F(CipherSessionTest, RsaPkcs1BlocksAtTheLengthEdges) {
    // A 1024-bit key, so k, the modulus length in bytes, is 128. PKCS#1 v1.5 encryption adds at
    // least 11 bytes, leaving at most 117 bytes of data per block.
    RsaKeyPair rsa(1024);
    const CK_ULONG k = 128;
    Template pubTmpl = rsa.Public();
    pubTmpl.push_back({CKA_TOKEN, &g_false, 1});
    const CK_OBJECT_HANDLE pub = Add<CP11Obj_RSAPubKey>(pubTmpl);
    Template prvTmpl = rsa.Private();
    prvTmpl.push_back({CKA_TOKEN, &g_false, 1});
    const CK_OBJECT_HANDLE prv = Add<CP11Obj_RSAPrvKey>(prvTmpl);
    SetLoginState(CSlot::LOGIN_USER);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    // 0 and 116 fit one block, 117 is the exact limit, and 118 spills into a second block.
    for (CK_ULONG n : {CK_ULONG(0), k - 12, k - 11, k - 10}) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        // A non-zero byte pattern. The cast to CK_BYTE wraps the value mod 256 once i*7+1 passes
        // 255.
        for (CK_ULONG i = 0; i < n; ++i) plain[i] = CK_BYTE(i * 7 + 1);
        CK_RV rv;
        const Bytes cipher = RunSingle(true, mech, pub, plain, &rv);
        ASSERT_EQ(rv, CKR_OK);
        // Data longer than 117 bytes gives two 128-byte blocks (256 bytes). Any shorter input,
        // empty included, gives one block.
        ASSERT_EQ(cipher.size(), n > k - 11 ? 2 * k : k);
        Bytes recovered;
        // Each 128-byte block is decrypted on its own with the OpenSSL key, and the pieces are
        // concatenated.
        for (size_t off = 0; off < cipher.size(); off += k) {
            recovered = Cat(recovered, rsa.Decrypt(Bytes(cipher.begin() + off,
                                                         cipher.begin() + off + k)));
        }
        EXPECT_EQ(recovered, plain);
        // The session's own decryption with the private key must recover the same data from the
        // multi-block text.
        EXPECT_EQ(RunSingle(false, mech, prv, cipher, &rv), plain);
        EXPECT_EQ(rv, CKR_OK);
    }
}

// Each family: a length query keeps the operation, a short buffer too, and a failure ends it
// so that a new Init succeeds.
TEST_F(CipherSessionTest, OperationLifecycle) {
    RsaKeyPair rsa(1024);
    SetLoginState(CSlot::LOGIN_USER);
    token.SetHwMechanisms({CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS});
    // Index 2 is set both through CKA_KEY_INDEX in the template and directly on the created object
    // below.
    CK_BYTE index = 2;
    const CK_OBJECT_HANDLE signKey = Add<CP11Obj_RSAPrvKey>(
        {{CKA_TOKEN, &g_true, 1},
         {CKA_MODULUS, rsa.n.data(), CK_ULONG(rsa.n.size())},
         {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())},
         {CKA_KEY_INDEX, &index, 1}});
    static_cast<CP11Obj_RSAPrvKey*>(slot()->GetObject(signKey))->SetKeyIndex(index);
    Template pubTmpl = rsa.Public();
    pubTmpl.push_back({CKA_TOKEN, &g_false, 1});
    const CK_OBJECT_HANDLE verifyKey = Add<CP11Obj_RSAPubKey>(pubTmpl);
    // A PKCS#1 signature over the five raw bytes, made by OpenSSL. VerifyRecover below must
    // recover them from it.
    const Bytes signature =
        rsa.Pkcs1(EVP_PKEY_sign_init, EVP_PKEY_sign, Bytes{'h', 'e', 'l', 'l', 'o'});

    Bytes iv(16, 0);
    const CK_OBJECT_HANDLE aes = AddSecret<CAESKeyObj>(Bytes(16, 0x42));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, iv.data(), 16};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM shaRsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
    const Bytes block(16, 0x01), odd(15, 0x01);
    CK_RV rv;
    const Bytes padCipher = RunSingle(true, cbcPad, aes, block, &rv);
    // ECB-encrypting a zero block and then decrypting it with CBC_PAD under the zero IV gives
    // D(E(0)) xor 0 = a zero block. Its last byte 0 is not a valid pad, so the "decrypt" row fails
    // with CKR_ENCRYPTED_DATA_LEN_RANGE.
    Bytes badPad = RunSingle(true, ecb, aes, Bytes(16, 0), &rv);

    using Call = std::function<CK_RV(CK_BYTE*, CK_ULONG*)>;
    // Each family gives an Init, a data call taking a buffer and a length, a call built to fail,
    // and the code that failure must return.
    struct Family {
        const char* name;
        std::function<CK_RV()> init;
        Call call;
        std::function<CK_RV()> fail;
        CK_RV failure;
    } families[] = {
        {"encrypt", [&] { return session->EncryptInit(*slot(), &ecb, aes); },
         [&](CK_BYTE* o, CK_ULONG* l) { return session->Encrypt(*slot(), block.data(), 16, o, l); },
         [&] {
             CK_BYTE o[32];
             CK_ULONG l = 32;
             return session->Encrypt(*slot(), odd.data(), 15, o, &l);
         },
         CKR_DATA_LEN_RANGE},
        {"encrypt final",
         [&] {
             // This init returns the update's code, not EncryptInit's, and sends five bytes
             // through EncryptUpdate with no output buffer before the final call is tested.
             CK_ULONG l = 0;
             session->EncryptInit(*slot(), &cbcPad, aes);
             return session->EncryptUpdate(*slot(), block.data(), 5, nullptr, &l);
         },
         [&](CK_BYTE* o, CK_ULONG* l) { return session->EncryptFinal(*slot(), o, l); },
         [&] { return session->EncryptUpdate(*slot(), nullptr, 5, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
        {"decrypt", [&] { return session->DecryptInit(*slot(), &cbcPad, aes); },
         [&](CK_BYTE* o, CK_ULONG* l) {
             return session->Decrypt(*slot(), padCipher.data(), padCipher.size(), o, l);
         },
         [&] {
             // 15 bytes are not a whole AES block, which ECB without padding refuses with
             // CKR_DATA_LEN_RANGE.
             CK_BYTE o[32];
             CK_ULONG l = 32;
             return session->Decrypt(*slot(), badPad.data(), badPad.size(), o, &l);
         },
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"digest", [&] { return session->DigestInit(&sha); },
         [&](CK_BYTE* o, CK_ULONG* l) { return session->Digest(block.data(), 16, o, l); },
         [&] { return session->Digest(block.data(), 16, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
        {"sign", [&] { return session->SignInit(*slot(), &shaRsa, signKey); },
         [&](CK_BYTE* o, CK_ULONG* l) { return session->Sign(*slot(), block.data(), 16, o, l, true); },
         [&] {
             // The token's sign result is forced to fail for this one call and restored before
             // returning, so the later calls sign normally. Here the token's cancel is expected to
             // come back as CKR_GENERAL_ERROR, while the device error in "sign final" comes back
             // unchanged.
             token.signResult = CKR_FUNCTION_CANCELED;
             CK_BYTE o[128];
             CK_ULONG l = 128;
             const CK_RV r = session->Sign(*slot(), block.data(), 16, o, &l, true);
             token.signResult = CKR_OK;
             return r;
         },
         CKR_GENERAL_ERROR},
        {"sign final",
         [&] {
             session->SignInit(*slot(), &shaRsa, signKey);
             return session->SignUpdate(*slot(), block.data(), 16);
         },
         [&](CK_BYTE* o, CK_ULONG* l) { return session->SignFinal(*slot(), o, l); },
         [&] {
             token.signResult = CKR_DEVICE_ERROR;
             CK_BYTE o[128];
             CK_ULONG l = 128;
             const CK_RV r = session->SignFinal(*slot(), o, &l);
             token.signResult = CKR_OK;
             return r;
         },
         CKR_DEVICE_ERROR},
        {"verify recover", [&] { return session->VerifyRecoverInit(*slot(), &rsaPkcs, verifyKey); },
         [&](CK_BYTE* o, CK_ULONG* l) {
             return session->VerifyRecover(*slot(), signature.data(), signature.size(), o, l);
         },
         [&] {
             CK_BYTE o[128];
             CK_ULONG l = 128;
             // 127 bytes is one short of the 128-byte modulus, which VerifyRecover refuses as
             // CKR_SIGNATURE_LEN_RANGE.
             return session->VerifyRecover(*slot(), signature.data(), 127, o, &l);
         },
         CKR_SIGNATURE_LEN_RANGE},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        // Length query, then the call; afterwards the operation is over.
        ASSERT_EQ(f.init(), CKR_OK);
        // A null buffer asks only for the length. The operation must survive the query, because
        // the next call uses it.
        CK_ULONG needed = 0;
        ASSERT_EQ(f.call(nullptr, &needed), CKR_OK);
        ASSERT_GT(needed, 0u);
        Bytes out(needed);
        CK_ULONG len = needed;
        EXPECT_EQ(f.call(out.data(), &len), CKR_OK);
        // A completed call ends the operation, so repeating it finds nothing.
        EXPECT_EQ(f.call(out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
        // A short buffer keeps the operation for the retry.
        ASSERT_EQ(f.init(), CKR_OK);
        len = 1;  // below every result here; a decryption's query answers an upper bound
        EXPECT_EQ(f.call(out.data(), &len), CKR_BUFFER_TOO_SMALL);
        // CKR_BUFFER_TOO_SMALL must write back the length actually needed, which is more than 1
        // and at most the queried upper bound.
        EXPECT_GT(len, 1u);
        EXPECT_LE(len, needed);
        // The retry reuses the length just written back, and the buffer is large enough because it
        // holds needed bytes.
        EXPECT_EQ(f.call(out.data(), &len), CKR_OK);
        // A failure ends it: the next data call finds nothing, a new Init works.
        ASSERT_EQ(f.init(), CKR_OK);
        EXPECT_EQ(f.fail(), f.failure);
        len = needed;
        EXPECT_EQ(f.call(out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(f.init(), CKR_OK);
        // Ending a search in between must not touch the family's operation that has just started.
        session->FindObjectsFinal();
        EXPECT_EQ(f.call(out.data(), &len), CKR_OK);
    }
    // Each family ended with a successful call, so no operation flag may remain on the session.
    EXPECT_EQ(session->GetOperationFlags(), 0u);
}

TEST_F(CipherSessionTest, KeyChecksAtInit) {
    RsaKeyPair rsa(1024);
    SetLoginState(CSlot::LOGIN_USER);
    Template pub = rsa.Public(), prv = rsa.Private();
    pub.push_back({CKA_TOKEN, &g_false, 1});
    prv.push_back({CKA_TOKEN, &g_false, 1});
    const Bytes aesValue(16, 0x42);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Returns a copy of the template with the given usage attribute set to false.
    auto with = [](Template t, CK_ATTRIBUTE_TYPE type) {
        t.push_back({type, &g_false, 1});
        return t;
    };
    struct Case {
        const char* name;
        std::function<CK_RV()> init;
    } refused[] = {
        {"encrypt", [&] {
             return session->EncryptInit(*slot(), &ecb,
                                         AddSecret<CAESKeyObj>(aesValue, {{CKA_ENCRYPT, &g_false, 1}}));
         }},
        {"decrypt", [&] {
             return session->DecryptInit(*slot(), &ecb,
                                         AddSecret<CAESKeyObj>(aesValue, {{CKA_DECRYPT, &g_false, 1}}));
         }},
        {"wrap", [&] { return session->EncryptInit(*slot(), &ecb, AddSecret<CAESKeyObj>(aesValue), CKA_WRAP); }},
        {"unwrap", [&] { return session->DecryptInit(*slot(), &ecb, AddSecret<CAESKeyObj>(aesValue), CKA_UNWRAP); }},
        {"sign", [&] { return session->SignInit(*slot(), &sha, Add<CP11Obj_RSAPrvKey>(with(prv, CKA_SIGN))); }},
        {"sign recover", [&] {
             return session->SignRecoverInit(*slot(), &rsaPkcs,
                                             Add<CP11Obj_RSAPrvKey>(with(prv, CKA_SIGN_RECOVER)));
         }},
        {"verify", [&] { return session->VerifyInit(*slot(), &sha, Add<CP11Obj_RSAPubKey>(with(pub, CKA_VERIFY))); }},
        {"verify recover", [&] {
             return session->VerifyRecoverInit(*slot(), &rsaPkcs,
                                               Add<CP11Obj_RSAPubKey>(with(pub, CKA_VERIFY_RECOVER)));
         }},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(c.init(), CKR_KEY_FUNCTION_NOT_PERMITTED) << c.name;
        // A refused Init must leave no operation behind.
        EXPECT_EQ(session->GetOperationFlags(), 0u) << c.name;
    }
    // A data object is no key; DES CBC needs its 8-byte IV.
    const CK_OBJECT_HANDLE data = Add<CP11Obj_Data>({});
    EXPECT_EQ(session->EncryptInit(*slot(), &ecb, data), CKR_KEY_TYPE_INCONSISTENT);
    const CK_OBJECT_HANDLE des = AddSecret<CDESKeyObj>(HexBytes("0123456789abcdef"));
    CK_BYTE shortIv[4] = {};
    // CBC needs an 8-byte IV for DES. A null parameter and a 4-byte one are both refused.
    CK_MECHANISM noIv = {CKM_DES_CBC, nullptr, 0}, badIv = {CKM_DES_CBC, shortIv, 4};
    EXPECT_EQ(session->EncryptInit(*slot(), &noIv, des), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(session->EncryptInit(*slot(), &badIv, des), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(CipherSessionTest, AKeyDestroyedAfterInitEndsTheOperation) {
    Bytes iv(16, 0);
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), 16};
    const Bytes block(32, 0x07);
    Bytes out(32);
    CK_ULONG len = 32;
    const CK_OBJECT_HANDLE key = AddSecret<CAESKeyObj>(Bytes(16, 0x42));
    ASSERT_EQ(session->EncryptInit(*slot(), &cbc, key), CKR_OK);
    // One block goes through while the key exists, so an operation is running with data.
    ASSERT_EQ(session->EncryptUpdate(*slot(), block.data(), 16, out.data(), &len), CKR_OK);
    Destroy(key);
    // The previous update wrote its output length into len, so len is reset to the buffer size.
    len = 32;
    // The key's loss is found at the next data step. The error ends the operation, as the final
    // step shows.
    EXPECT_EQ(session->EncryptUpdate(*slot(), block.data(), 16, out.data(), &len), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(session->EncryptFinal(*slot(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    const CK_OBJECT_HANDLE other = AddSecret<CAESKeyObj>(Bytes(16, 0x43));
    ASSERT_EQ(session->DecryptInit(*slot(), &cbc, other), CKR_OK);
    // Destroyed before any data, so the one-shot Decrypt is the first step to find the key
    // missing.
    Destroy(other);
    len = 32;
    EXPECT_EQ(session->Decrypt(*slot(), block.data(), 32, out.data(), &len), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(session->GetOperationFlags(), 0u);
}

TEST_F(CipherSessionTest, EncryptInitReplacesAnActiveDecryption) {
    const CK_OBJECT_HANDLE a = AddSecret<CAESKeyObj>(Bytes(16, 1));
    const CK_OBJECT_HANDLE b = AddSecret<CAESKeyObj>(Bytes(16, 2));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(session->DecryptInit(*slot(), &ecb, a), CKR_OK);
    // EncryptInit succeeds over the running decryption and takes its place, as the failing Decrypt
    // below shows.
    ASSERT_EQ(session->EncryptInit(*slot(), &ecb, b), CKR_OK);
    Bytes out(16);
    CK_ULONG len = 16;
    // Input and output share one buffer. Only the return code is checked.
    EXPECT_EQ(session->Decrypt(*slot(), out.data(), 16, out.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
    // A decryption does not start over another cipher operation.
    EXPECT_EQ(session->DecryptInit(*slot(), &ecb, a), CKR_OPERATION_ACTIVE);
}

// Which starts a session takes while an operation runs. A digest goes beside either cipher
// direction and they beside it (the dual-function pairs); a decryption beside a digest or a
// verification; a signature beside an encryption alone; a verification beside a decryption
// alone; a search beside none of them. An encryption start always takes the cipher operation
// over (ending a decryption), and a search start the search. What runs goes on beside what was
// let in.
TEST_F(CipherSessionTest, WhatMayStartBesideARunningOperation) {
    RsaKeyPair rsa(1024);
    token.SetHwMechanisms({CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS});
    const CK_OBJECT_HANDLE signKey = AddTokenKey<CP11Obj_RSAPrvKey>(
        2, {{CKA_MODULUS, rsa.n.data(), CK_ULONG(rsa.n.size())},
            {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())}});
    const CK_OBJECT_HANDLE verifyKey = AddSessionPair(rsa).pub;
    const CK_OBJECT_HANDLE aes = AddSecret<CAESKeyObj>(Bytes(16, 0x42));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM shaRsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The order of these values indexes names, flags and each row's beside array alike.
    enum Start { kDigest, kEncrypt, kDecrypt, kSign, kVerify, kSearch, kStarts };
    const char* names[kStarts] = {"digest", "encryption", "decryption", "signature",
                                  "verification", "search"};
    const CK_ULONG flags[kStarts] = {OperationFlags::DIGEST, OperationFlags::ENCRYPT,
                                     OperationFlags::DECRYPT, OperationFlags::SIGN,
                                     OperationFlags::VERIFY, OperationFlags::FIND};
    // Any value other than the first five starts a search with an empty template, which covers
    // kSearch.
    auto start = [&](int which) -> CK_RV {
        switch (which) {
            case kDigest: return session->DigestInit(&sha);
            case kEncrypt: return session->EncryptInit(*slot(), &ecb, aes);
            case kDecrypt: return session->DecryptInit(*slot(), &ecb, aes);
            case kSign: return session->SignInit(*slot(), &shaRsa, signKey);
            case kVerify: return session->VerifyInit(*slot(), &shaRsa, verifyKey);
            default: return session->FindObjectsInit(*slot(), nullptr, 0);
        }
    };
    const CK_RV ok = CKR_OK, busy = CKR_OPERATION_ACTIVE;
    const struct {
        Start running;
        CK_RV beside[kStarts];  // digest, encryption, decryption, signature, verification, search
    } rows[] = {
        {kDigest, {busy, ok, ok, busy, busy, busy}},
        {kEncrypt, {ok, ok, busy, ok, busy, busy}},
        {kDecrypt, {ok, ok, busy, busy, ok, busy}},
        {kSign, {busy, ok, busy, busy, busy, busy}},
        {kVerify, {busy, ok, ok, busy, busy, busy}},
        {kSearch, {busy, ok, busy, busy, busy, ok}},
    };
    for (const auto& row : rows) {
        for (int which = 0; which < kStarts; ++which) {
            SCOPED_TRACE(std::string(names[which]) + " started, " + names[row.running] + " running");
            // A fresh session for each pair, so no operation from an earlier pair is left running.
            session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            ASSERT_EQ(start(row.running), CKR_OK);
            EXPECT_EQ(start(which), row.beside[which]);
            // The running operation goes on, unless an encryption took a decryption's place.
            const bool takenOver = which == kEncrypt && row.running == kDecrypt;
            // Keeps only the running operation's flag. For a search started beside a search, the
            // FIND bit must still be set.
            const CK_ULONG still = session->GetOperationFlags() & flags[row.running];
            EXPECT_EQ(still != 0, !takenOver);
        }
    }
}

// Where the two directions of the one cipher path part: a padded decryption holds its last
// block back, only encryption takes raw RSA a block at a time, and bytes left over without
// padding are data in one direction and cipher text in the other.
TEST_F(CipherSessionTest, TheDirectionsPartOnlyWhereTheyMust) {
    RsaKeyPair rsa(1024);
    const auto [pub, prv] = AddSessionPair(rsa);
    const CK_OBJECT_HANDLE aes = AddSecret<CAESKeyObj>(Bytes(16, 0x42));
    Bytes iv(16, 0);
    const CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, iv.data(), 16};
    const CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    const CK_MECHANISM rawRsa = {CKM_RSA_X_509, nullptr, 0};
    // A 1024-bit modulus has a first byte of at least 0x80, so this block, which starts with 0x01,
    // is a valid raw RSA input.
    const Bytes rsaBlock(128, 0x01);  // below the modulus
    CK_RV rv;
    const Bytes padded = RunSingle(true, cbcPad, aes, Bytes(16, 0x33), &rv);  // two blocks
    ASSERT_EQ(padded.size(), 32u);
    struct Case {
        const char* name;
        bool encrypt;
        CK_MECHANISM mech;
        CK_OBJECT_HANDLE key;
        Bytes in;
        CK_RV updateRv;
        CK_ULONG updateOut;
        CK_RV finalRv;
    } cases[] = {
        {"padded encryption", true, cbcPad, aes, padded, CKR_OK, 32, CKR_OK},
        {"padded decryption", false, cbcPad, aes, padded, CKR_OK, 16, CKR_OK},
        {"raw RSA encryption", true, rawRsa, pub, rsaBlock, CKR_OK, 128, CKR_MECHANISM_INVALID},
        {"raw RSA decryption", false, rawRsa, prv, rsaBlock, CKR_MECHANISM_INVALID, 0,
         CKR_OPERATION_NOT_INITIALIZED},
        {"encryption left over", true, ecb, aes, Bytes(5, 1), CKR_OK, 0, CKR_DATA_LEN_RANGE},
        {"decryption left over", false, ecb, aes, Bytes(5, 1), CKR_OK, 0,
         CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    // Each Init asserts CKR_OK. Since a decryption cannot start over a running cipher operation,
    // each case's failure must leave no operation behind, the raw RSA encryption's failed final
    // included.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init(c.encrypt, c.mech, c.key);
        Bytes out(256);
        CK_ULONG len = CK_ULONG(out.size());
        const CK_ULONG inLen = CK_ULONG(c.in.size());
        EXPECT_EQ(c.encrypt
                      ? session->EncryptUpdate(*slot(), c.in.data(), inLen, out.data(), &len)
                      : session->DecryptUpdate(*slot(), c.in.data(), inLen, out.data(), &len),
                  c.updateRv);
        // A refused update's len is not checked.
        if (c.updateRv == CKR_OK) {
            EXPECT_EQ(len, c.updateOut);
        }
        // The update wrote its output length into len, so the final step gets the full buffer
        // again.
        len = CK_ULONG(out.size());
        EXPECT_EQ(c.encrypt ? session->EncryptFinal(*slot(), out.data(), &len)
                            : session->DecryptFinal(*slot(), out.data(), &len),
                  c.finalRv);
    }
}

TEST_F(CipherSessionTest, PrivateKeysNeedTheUserAtEveryStep) {
    const CK_OBJECT_HANDLE key = AddSecret<CAESKeyObj>(Bytes(16, 1), {{CKA_PRIVATE, &g_true, 1}});
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    Bytes data(16), out(16);
    CK_ULONG len = 16;
    SetLoginState(CSlot::LOGIN_SO);
    // Init succeeds while the SO is logged in. The private key's login is checked at the data
    // step.
    ASSERT_EQ(session->EncryptInit(*slot(), &ecb, key), CKR_OK);
    EXPECT_EQ(session->Encrypt(*slot(), data.data(), 16, out.data(), &len), CKR_USER_NOT_LOGGED_IN);
    SetLoginState(CSlot::LOGIN_USER);
    ASSERT_EQ(session->EncryptInit(*slot(), &ecb, key), CKR_OK);
    ASSERT_EQ(session->EncryptUpdate(*slot(), data.data(), 16, out.data(), &len), CKR_OK);
    // A guest state met at the final step refuses the running operation.
    SetLoginState(CSlot::LOGIN_GUEST);
    EXPECT_EQ(session->EncryptFinal(*slot(), out.data(), &len), CKR_USER_NOT_LOGGED_IN);
    // The context-login flag is set before Init and again before Encrypt. After the successful
    // Encrypt it is clear, so Encrypt consumed it.
    session->SetContextLogin();
    ASSERT_EQ(session->EncryptInit(*slot(), &ecb, key), CKR_OK);
    session->SetContextLogin();
    EXPECT_EQ(session->Encrypt(*slot(), data.data(), 16, out.data(), &len), CKR_OK);
    EXPECT_FALSE(session->IsContextLogin());
}

// The SM2 calls look their key up on the session's own slot and by kind before any work.
TEST_F(CipherSessionTest, Sm2CallsRefuseAKeyOfAnotherSlotOrKind) {
    RsaKeyPair rsa(1024);
    const auto [pubKey, prvKey] = AddSessionPair(rsa);
    const CK_OBJECT_HANDLE aes = AddSecret<CAESKeyObj>(Bytes(16, 1));
    // A slot with a different number, which the session does not belong to.
    CSlot other(kSlot + 1);  // a slot that is not the session's
    struct Case {
        const char* name;
        bool encrypt;
        CSlot* slot;
        CK_OBJECT_HANDLE key;
        CK_ULONG dataLen;
        CK_RV rv;
    } cases[] = {
        {"encrypt, other slot", true, &other, pubKey, 32, CKR_SESSION_HANDLE_INVALID},
        {"decrypt, other slot", false, &other, prvKey, 128, CKR_SESSION_HANDLE_INVALID},
        {"encrypt, no object", true, slot(), 0x999, 32, CKR_OBJECT_HANDLE_INVALID},
        {"decrypt, no object", false, slot(), 0x999, 128, CKR_OBJECT_HANDLE_INVALID},
        {"encrypt, private key", true, slot(), prvKey, 32, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt, secret key", true, slot(), aes, 32, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypt, public key", false, slot(), pubKey, 128, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypt, no room for the overhead", false, slot(), prvKey, 96,
         CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    // 128 bytes cover every dataLen used below, and 256 bytes of output cover any answer.
    Bytes data(128, 0x5a), out(256);
    for (const Case& c : cases) {
        CK_ULONG len = CK_ULONG(out.size());
        const CK_RV rv =
            c.encrypt ? session->SM2Encrypt(*c.slot, c.key, data.data(), c.dataLen, out.data(), &len)
                      : session->SM2Decrypt(*c.slot, c.key, data.data(), c.dataLen, out.data(), &len);
        EXPECT_EQ(rv, c.rv) << c.name;
    }
}

// An SM2 operation answers lengths by its direction before the key goes to the token: the
// cipher text is 96 bytes longer than the data, and a short buffer is the token's to refuse
// when decrypting (the keys here are not on the token, so reaching them ends in
// CKR_KEY_HANDLE_INVALID).
TEST_F(CipherSessionTest, Sm2OperationLengthsByDirection) {
    RsaKeyPair rsa(1024);
    const auto [pubKey, prvKey] = AddSessionPair(rsa);
    const CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
    struct Case {
        const char* name;
        bool encrypt;
        CK_ULONG dataLen;
        CK_ULONG room;  // 0: a length query
        CK_RV rv;
        CK_ULONG answer;
    } cases[] = {
        {"encrypt, query", true, 10, 0, CKR_OK, 106},
        {"encrypt, short buffer", true, 10, 105, CKR_BUFFER_TOO_SMALL, 106},
        {"encrypt, room", true, 10, 106, CKR_KEY_HANDLE_INVALID, 106},
        {"decrypt, query", false, 100, 0, CKR_OK, 4},
        {"decrypt, only the overhead", false, 96, 0, CKR_ENCRYPTED_DATA_LEN_RANGE, 0},
        {"decrypt, short buffer", false, 100, 1, CKR_KEY_HANDLE_INVALID, 1},
    };
    Bytes data(128, 0x5a), out(256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A length query leaves its operation running, so each case opens a new session before its
        // Init.
        session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);  // a query keeps its operation
        Init(c.encrypt, sm2, c.encrypt ? pubKey : prvKey);
        // A room of 0 passes a null buffer, which makes the call a length query.
        CK_BYTE* o = c.room == 0 ? nullptr : out.data();
        CK_ULONG len = c.room;
        EXPECT_EQ(c.encrypt ? session->Encrypt(*slot(), data.data(), c.dataLen, o, &len)
                            : session->Decrypt(*slot(), data.data(), c.dataLen, o, &len),
                  c.rv);
        // An answer of 0 marks a case whose written length is not checked.
        if (c.answer != 0) {
            EXPECT_EQ(len, c.answer);
        }
    }
}
