// RSA/SM2 key objects against a fake token, software RSA cross-checked with OpenSSL, and the
// token-run SSF33/SCB2 keys.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>

#include "TestSlot.h"
#include "crypto/DigestInfo.h"
#include "object/CAESKeyObj.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/CSCB2KeyObj.h"
#include "object/CSSF33KeyObj.h"
#include "object/TokenObjectBlock.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/RsaTestKey.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;
using hmtest::Str;

namespace {

// Not const because CK_ATTRIBUTE's pValue is a non-const pointer; templates across the tests point
// at these two flags.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// An OpenSSL RSA key with its components as big-endian byte strings.
struct RsaFixture : hmtest::RsaTestKey {
    // After the base key is made, each of the eight component vectors must be non-empty. An empty
    // one would leave templates built from them short.
    explicit RsaFixture(unsigned bits) : RsaTestKey(bits) {
        for (const std::vector<CK_BYTE>* part : {&n, &e, &d, &p, &q, &dp, &dq, &qp})
            EXPECT_FALSE(part->empty());
    }
    // The key as the fake token's engine holds it.
    void LoadInto(MbedRsa* key) {
        // Only N, E, D, P and Q are handed to the engine; dp, dq and qp are not passed.
        key->SetPart(RsaPart::N, n.data(), n.size());
        key->SetPart(RsaPart::E, e.data(), e.size());
        key->SetPart(RsaPart::D, d.data(), d.size());
        key->SetPart(RsaPart::P, p.data(), p.size());
        key->SetPart(RsaPart::Q, q.data(), q.size());
    }
    std::vector<CK_ATTRIBUTE> PrivateTemplate(CK_BBOOL* token) {
        // CKA_TOKEN comes first with length 1, then a 3-byte label without terminator, then
        // Private()'s parts in their order. ImportsToTheToken drops the last entry with pop_back
        // to get a template without the coefficient.
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_TOKEN, token, 1}, {CKA_LABEL, (void*)"key", 3}};
        for (const CK_ATTRIBUTE& part : Private()) tmpl.push_back(part);
        return tmpl;
    }
    bool OpenSslVerify(const std::vector<CK_BYTE>& msg, const std::vector<CK_BYTE>& sig) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Short-circuit evaluation: EVP_DigestVerify runs only if the init succeeded. The context
        // is freed on every path, and any failure returns false.
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
    std::vector<CK_BYTE> OpenSslSign(const std::vector<CK_BYTE>& msg) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        // Two-call form: the first EVP_DigestSign call with a null buffer reports the size, and
        // the second writes the signature. OpenSSL's default RSA padding is PKCS#1 v1.5, the form
        // the token code signs in.
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get());
        EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
        std::vector<CK_BYTE> sig(len);
        EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    // Raw public operation (no padding) of a signature.
    std::vector<CK_BYTE> OpenSslRecoverPkcs1(const std::vector<CK_BYTE>& sig) {
        return Pkcs1(EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, sig);
    }
    std::vector<CK_BYTE> OpenSslEncrypt(const std::vector<CK_BYTE>& msg) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
        EVP_PKEY_encrypt_init(ctx);
        // PKCS#1 v1.5 encryption padding is random, so ciphertexts differ between calls. The tests
        // therefore decrypt and compare plaintexts, never ciphertext bytes.
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        size_t len = 0;
        // Size query with a null buffer first, then the real encryption into a buffer of that
        // size.
        EVP_PKEY_encrypt(ctx, nullptr, &len, msg.data(), msg.size());
        std::vector<CK_BYTE> out(len);
        EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size());
        EVP_PKEY_CTX_free(ctx);
        return out;
    }
    std::vector<CK_BYTE> OpenSslDecrypt(const std::vector<CK_BYTE>& ct) {
        return Pkcs1(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, ct);
    }
};

// Builds a public key on the current scoped slot: attach, defaults, then the template. EXPECT
// records a failure but still returns the key, so the caller's own checks run.
std::unique_ptr<CP11Obj_RSAPubKey> MakePub(std::vector<CK_ATTRIBUTE> tmpl) {
    auto key = std::make_unique<CP11Obj_RSAPubKey>(1);
    AttachToScopedSlot(*key);
    EXPECT_EQ(key->InitDefaultAttrs(), CKR_OK);
    EXPECT_EQ(key->ApplyTemplate(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
    return key;
}

// Same steps as MakePub for a private key object.
std::unique_ptr<CP11Obj_RSAPrvKey> MakePrv(std::vector<CK_ATTRIBUTE> tmpl) {
    auto key = std::make_unique<CP11Obj_RSAPrvKey>(1);
    AttachToScopedSlot(*key);
    EXPECT_EQ(key->InitDefaultAttrs(), CKR_OK);
    EXPECT_EQ(key->ApplyTemplate(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
    return key;
}

// A SHA-256 DigestInfo: the table's prefix followed by the digest. The digest is written at offset
// 19, the SHA-256 prefix length, giving 19 + 32 = 51 bytes; callers also use info.data() + 19 as
// the bare digest.
std::vector<CK_BYTE> Sha256Info(const std::vector<CK_BYTE>& msg) {
    const DigestInfoPrefix* info = FindDigestInfo(CKM_SHA256_RSA_PKCS);
    std::vector<CK_BYTE> out(info->prefix, info->prefix + info->prefixLength);
    out.resize(out.size() + 32);
    MbedDigest::Hash(MbedHashKind::SHA256, msg.data(), msg.size(), out.data() + 19);
    return out;
}

}  // namespace

TEST(ObjKey, KeyIndexAndContainerNames) {
    auto key = MakePub({{CKA_LABEL, (void*)"abc", 3}});
    // 0xFF from GetKeyIndex means no index has been assigned.
    EXPECT_EQ(key->GetKeyIndex(), 0xFF);
    // Writing 0xFF stores it in CKA_KEY_INDEX. Because 0xFF counts as unset, the following 5
    // replaces it.
    key->SetKeyIndex(0xFF);
    EXPECT_EQ(key->GetAttr(CKA_KEY_INDEX)->Value()[0], 0xFF);
    key->SetKeyIndex(5);
    EXPECT_EQ(key->GetAttr(CKA_KEY_INDEX)->Value()[0], 5);
    key->SetKeyIndex(3);  // a real index already stored stays
    // GetKeyIndex reports the new 3 while the attribute still holds 5, so after such a call the
    // two can differ.
    EXPECT_EQ(key->GetKeyIndex(), 3);
    EXPECT_EQ(key->GetAttr(CKA_KEY_INDEX)->Value()[0], 5);

    // Mode 0 names the container from the label's digest: 40 uppercase hex digits of a 20-byte
    // SHA-1 plus a terminating zero, 41 bytes.
    ASSERT_EQ(key->MakeContainerName(0), CKR_OK);
    const CP11ObjAttr* name = key->GetAttr(CKA_CONTAINER_NAME);
    ASSERT_EQ(name->Length(), 41u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->Value())),
              "A9993E364706816ABA3E25717850C26C9CD0D89D");

    // A one-byte container name holding only the terminator counts as empty and is replaced by the
    // derived 41-byte name.
    auto lone = MakePub({{CKA_LABEL, (void*)"abc", 3}, {CKA_CONTAINER_NAME, (void*)"", 1}});
    ASSERT_EQ(lone->MakeContainerName(0), CKR_OK);
    EXPECT_EQ(lone->GetAttr(CKA_CONTAINER_NAME)->Length(), 41u);

    // A non-empty name, "c1" with its terminator (3 bytes), is kept as it is in mode 0.
    auto kept = MakePub({{CKA_LABEL, (void*)"abc", 3}, {CKA_CONTAINER_NAME, (void*)"c1", 3}});
    ASSERT_EQ(kept->MakeContainerName(0), CKR_OK);
    EXPECT_EQ(kept->GetAttr(CKA_CONTAINER_NAME)->Length(), 3u);

    auto label = MakePub({{CKA_LABEL, (void*)"my key", 6}});
    // Mode 1 copies a text label as the name. A label containing a zero byte is written as two hex
    // digits per byte instead: 61 00 62 gives "610062".
    ASSERT_EQ(label->MakeContainerName(1), CKR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(label->GetAttr(CKA_CONTAINER_NAME)->Value()),
                 "my key");
    auto binary = MakePub({{CKA_LABEL, (void*)"a\0b", 3}});
    ASSERT_EQ(binary->MakeContainerName(1), CKR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(binary->GetAttr(CKA_CONTAINER_NAME)->Value()),
                 "610062");
    auto noLabel = MakePub({});
    // Without a label, mode 0 reports an incomplete template, while an unknown mode such as 7
    // fails outright.
    EXPECT_EQ(noLabel->MakeContainerName(0), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(noLabel->MakeContainerName(7), CKR_FUNCTION_FAILED);
    // Long labels are digested whole.
    std::string longLabel(100, 'x');
    // All 100 label bytes go into the digest. Only the first digest byte is compared, as the two
    // uppercase hex digits %02X produces.
    auto longKey = MakePub({{CKA_LABEL, longLabel.data(), 100}});
    ASSERT_EQ(longKey->MakeContainerName(0), CKR_OK);
    CK_BYTE digest[20];
    MbedDigest::Hash(MbedHashKind::SHA1, (const CK_BYTE*)longLabel.data(), 100, digest);
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", digest[0]);
    EXPECT_EQ(std::string((const char*)longKey->GetAttr(CKA_CONTAINER_NAME)->Value(), 2), hex);
}

TEST(ObjKey, ContainerEntriesAndMechanismChecks) {
    auto pubEnc = MakePub({{CKA_ENCRYPT, &kTrue, 1}});
    auto pubSig = MakePub({{CKA_ENCRYPT, &kFalse, 1}});
    auto prvSig = MakePrv({{CKA_DECRYPT, &kFalse, 1}});
    auto prvEnc = MakePrv({});
    // Entries follow key kind and usage: public encryption 1, public signing 4, private with
    // defaults 2, private with CKA_DECRYPT false 5.
    EXPECT_EQ(pubEnc->GetContainerEntry(), 1);
    EXPECT_EQ(pubSig->GetContainerEntry(), 4);
    EXPECT_EQ(prvEnc->GetContainerEntry(), 2);
    EXPECT_EQ(prvSig->GetContainerEntry(), 5);
    // No InitDefaultAttrs, so no usage attributes at all; the entry is 0.
    CP11Obj_RSAPrvKey bare(1);
    AttachToScopedSlot(bare);
    EXPECT_EQ(bare.GetContainerEntry(), 0);

    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
    // A public key refuses a signing mechanism.
    EXPECT_EQ(pubEnc->UpdateInternalKey(&sha1), CKR_MECHANISM_INVALID);
    CP11Obj_RSAPubKey noModulus(1);
    AttachToScopedSlot(noModulus);
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)"x", 1};
    // Only a label is added, no modulus, so a raw X.509 update fails with a general error rather
    // than a mechanism error.
    noModulus.AddAttrs(&label, 1);
    EXPECT_EQ(noModulus.UpdateInternalKey(&x509), CKR_GENERAL_ERROR);
    EXPECT_EQ(pubEnc->UpdateInternalKey(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(prvEnc->UpdateInternalKey(&sha1), CKR_MECHANISM_INVALID);
}

// Every prefix of the table is the DER that OpenSSL writes for its hash's object identifier,
// and the DigestInfo OpenSSL writes is recognised as its mechanism's (but SHA-224's).
TEST(ObjKey, ParseDigestInfoTable) {
    // One row per hash: its RSA signing mechanism, its digest mechanism, OpenSSL's nid and the
    // hash length.
    const struct {
        const char* name;
        CK_MECHANISM_TYPE sign, digest;
        int nid;
        size_t hashLength;
        bool parsed;  // the token signs no SHA-224: no such DigestInfo is taken apart
    } rows[] = {
        {"MD2", CKM_MD2_RSA_PKCS, CKM_MD2, NID_md2, 16, true},
        {"MD5", CKM_MD5_RSA_PKCS, CKM_MD5, NID_md5, 16, true},
        {"SHA-1", CKM_SHA1_RSA_PKCS, CKM_SHA_1, NID_sha1, 20, true},
        {"SHA-224", CKM_SHA224_RSA_PKCS, CKM_SHA224, NID_sha224, 28, false},
        {"SHA-256", CKM_SHA256_RSA_PKCS, CKM_SHA256, NID_sha256, 32, true},
        {"SHA-384", CKM_SHA384_RSA_PKCS, CKM_SHA384, NID_sha384, 48, true},
        {"SHA-512", CKM_SHA512_RSA_PKCS, CKM_SHA512, NID_sha512, 64, true},
    };
    size_t count = 0;
    // Only the count is used. It must equal the seven rows, so a new table entry needs a row here
    // too.
    DigestInfoTable(&count);
    EXPECT_EQ(count, std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // OpenSSL builds the DigestInfo over a hash of 0x33 bytes. Cutting the last hashLength
        // bytes leaves the DER prefix the table must hold.
        const std::vector<CK_BYTE> info =
            hmtest::DigestInfoDer(row.nid, std::vector<CK_BYTE>(row.hashLength, 0x33));
        ASSERT_GT(info.size(), row.hashLength);
        const std::vector<CK_BYTE> der(info.begin(), info.end() - long(row.hashLength));
        // Looking up by the signing mechanism or by the digest mechanism must reach the same
        // entry.
        for (CK_MECHANISM_TYPE mechanism : {row.sign, row.digest}) {
            const DigestInfoPrefix* found = FindDigestInfo(mechanism);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->signMechanism, row.sign);
            EXPECT_EQ(found->hashLength, row.hashLength);
            EXPECT_EQ(hmtest::ToHex(found->prefix, found->prefixLength), hmtest::ToHex(der));
        }
        CK_MECHANISM_TYPE mech = 0;
        CK_ULONG offset = 0;
        const CK_RV rv =
            CP11Obj_RSAPrvKey::ParseDigestInfo(info.data(), CK_ULONG(info.size()), &mech, &offset);
        // SHA-224's DigestInfo is valid DER, yet ParseDigestInfo refuses it.
        if (!row.parsed) {
            EXPECT_EQ(rv, CKR_DATA_INVALID);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(mech, row.sign);
        // offset is where the hash begins, which is the prefix length.
        EXPECT_EQ(offset, der.size());
        std::vector<CK_BYTE> damaged = info;
        // Byte 3 lies inside every prefix, since each is far longer than four bytes. The refusal
        // is also reached with null output pointers.
        damaged[3] ^= 1;  // a damaged prefix of a DigestInfo length is refused
        EXPECT_EQ(CP11Obj_RSAPrvKey::ParseDigestInfo(damaged.data(), CK_ULONG(damaged.size()),
                                                     nullptr, nullptr),
                  CKR_DATA_INVALID);
    }
    // Values without a DigestInfo are told apart by length: 36 bytes (16 + 20, an MD5 and a SHA-1
    // hash together) map to CKM_RSA_PKCS, 20 to SHA-1 and 16 to MD5. offset starts at 9 so the
    // reset to 0 is visible.
    std::vector<CK_BYTE> bare(36, 1);
    CK_MECHANISM_TYPE mech = 0;
    CK_ULONG offset = 9;
    struct {
        size_t len;
        CK_MECHANISM_TYPE mech;
    } bareRows[] = {{36, CKM_RSA_PKCS}, {20, CKM_SHA1_RSA_PKCS}, {16, CKM_MD5_RSA_PKCS}};
    for (auto row : bareRows) {
        ASSERT_EQ(
            CP11Obj_RSAPrvKey::ParseDigestInfo(bare.data(), CK_ULONG(row.len), &mech, &offset),
            CKR_OK);
        EXPECT_EQ(mech, row.mech);
        EXPECT_EQ(offset, 0u);
    }
    // 21 bytes match neither a DigestInfo nor a bare length.
    EXPECT_EQ(CP11Obj_RSAPrvKey::ParseDigestInfo(bare.data(), 21, &mech, &offset),
              CKR_DATA_INVALID);
    // Null data with a non-zero length is an argument error.
    EXPECT_EQ(CP11Obj_RSAPrvKey::ParseDigestInfo(nullptr, 20, &mech, &offset), CKR_ARGUMENTS_BAD);
}

class ObjRsaSoftware : public ::testing::TestWithParam<unsigned> {};

TEST_P(ObjRsaSoftware, SignVerifyEncryptDecryptAgainstOpenSsl) {
    ScopedSlot slot;
    // k is the modulus byte length. For 1031 bits that is (1031 + 7) / 8 = 129, with a partly
    // filled top byte.
    RsaFixture rsa(GetParam());
    // CK_FALSE for CKA_TOKEN makes a session key, which is signed in software.
    CK_BBOOL session = CK_FALSE;
    auto prv = MakePrv(rsa.PrivateTemplate(&session));
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(prv->UpdateInternalKey(&pkcs), CKR_OK);
    const CK_ULONG k = CK_ULONG(rsa.n.size());
    EXPECT_EQ(prv->GetModulusLen(), k);

    // Ours signs, OpenSSL verifies: whole message, bare digest, and CKM_RSA_PKCS DigestInfo.
    const auto msg = Str("pay 100.00 to account 42");
    CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::vector<CK_BYTE> sig(k);
    CK_ULONG sigLen = k;
    ASSERT_TRUE(
        prv->Sign_Pad_PKCS(&sha256, msg.data(), CK_ULONG(msg.size()), sig.data(), &sigLen, true));
    EXPECT_EQ(sigLen, k);
    EXPECT_TRUE(rsa.OpenSslVerify(msg, sig));
    const auto info = Sha256Info(msg);
    std::vector<CK_BYTE> sig2(k);
    sigLen = k;
    // false means the 32 bytes at offset 19 are taken as the digest itself. PKCS#1 v1.5 signing is
    // deterministic, so the signature must equal sig byte for byte.
    ASSERT_TRUE(prv->Sign_Pad_PKCS(&sha256, info.data() + 19, 32, sig2.data(), &sigLen, false));
    EXPECT_EQ(sig2, sig);
    sigLen = k;
    ASSERT_TRUE(
        prv->Sign_Pad_PKCS(&pkcs, info.data(), CK_ULONG(info.size()), sig2.data(), &sigLen, false));
    EXPECT_EQ(sig2, sig);
    // The public-key recovery of this signature gives back exactly the DigestInfo.
    EXPECT_EQ(rsa.OpenSslRecoverPkcs1(sig2), info);

    // OpenSSL signs, ours verifies.
    CK_BBOOL no = CK_FALSE;
    auto pub = MakePub({{CKA_TOKEN, &no, 1},
                        {CKA_MODULUS, rsa.n.data(), k},
                        {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())}});
    const auto theirs = rsa.OpenSslSign(msg);
    // The recovered data is compared with the 51-byte DigestInfo given.
    EXPECT_EQ(pub->Verify_Pad_PKCS(theirs.data(), k, info.data(), CK_ULONG(info.size())), CKR_OK);
    auto tampered = theirs;
    // One bit flipped in the middle byte of OpenSSL's signature.
    tampered[k / 2] ^= 1;
    EXPECT_EQ(pub->Verify_Pad_PKCS(tampered.data(), k, info.data(), CK_ULONG(info.size())),
              CKR_SIGNATURE_INVALID);
    CK_ULONG recLen = 0;
    // A null output asks only for the length, 51 here.
    ASSERT_EQ(pub->VerifyRecover_Pad_PKCS(theirs.data(), k, nullptr, &recLen), CKR_OK);
    EXPECT_EQ(recLen, info.size());
    std::vector<CK_BYTE> rec(k);
    recLen = k;
    ASSERT_EQ(pub->VerifyRecover_Pad_PKCS(theirs.data(), k, rec.data(), &recLen), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(rec.begin(), rec.begin() + recLen), info);
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(tampered.data(), k, rec.data(), &recLen),
              CKR_SIGNATURE_INVALID);
    // Refusals: no length, too little room (the length is told), and blocks that open under
    // the key but are no type-1 block with 8 filler bytes.
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(theirs.data(), k, rec.data(), nullptr),
              CKR_ARGUMENTS_BAD);
    // One byte too little room: refused, and recLen is set to the 51 bytes needed.
    recLen = CK_ULONG(info.size()) - 1;
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(theirs.data(), k, rec.data(), &recLen),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(recLen, info.size());
    // Builds a block of 00, the type byte, filler (0xFF for type 1, 0x77 otherwise), 00, then 0x5C
    // to the end, and applies the private key raw. The public side then opens it. Type 1 with 8
    // filler bytes leaves data from byte 11 onward.
    auto rawSigned = [&](CK_BYTE type, CK_ULONG filler) {
        std::vector<CK_BYTE> block(k, 0x5C), raw(k);
        block[0] = 0x00;
        block[1] = type;
        std::fill(block.begin() + 2, block.begin() + 2 + filler, type == 1 ? 0xFF : 0x77);
        block[2 + filler] = 0x00;
        CK_ULONG rawLen = k;
        EXPECT_TRUE(prv->Sign_Pad_None(block.data(), k, raw.data(), &rawLen));
        return raw;
    };
    // A type-2 block, and a type-1 block with only 7 filler bytes, are both refused.
    for (const auto& bad : {rawSigned(2, 20), rawSigned(1, 7)}) {
        recLen = k;
        EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(bad.data(), k, rec.data(), &recLen),
                  CKR_SIGNATURE_INVALID);
    }
    recLen = k;
    // The header is 2 + 8 + 1 = 11 bytes, leaving k - 11 bytes of data.
    EXPECT_EQ(pub->VerifyRecover_Pad_PKCS(rawSigned(1, 8).data(), k, rec.data(), &recLen), CKR_OK);
    EXPECT_EQ(recLen, k - 11);
    recLen = k;
    // Without padding removal, only the leading zero byte is dropped: k - 1 bytes, starting with
    // block type 0x01.
    ASSERT_EQ(pub->VerifyRecover_Pad_None(theirs.data(), k, rec.data(), &recLen), CKR_OK);
    EXPECT_EQ(recLen, k - 1);
    EXPECT_EQ(rec[0], 0x01);

    // Encryption both ways.
    const auto secret = Str("session key bytes");
    const auto ct = rsa.OpenSslEncrypt(secret);
    std::vector<CK_BYTE> pt(k);
    CK_ULONG ptLen = k;
    ASSERT_TRUE(prv->Decrypt_Pad_PKCS(ct.data(), CK_ULONG(ct.size()), pt.data(), &ptLen));
    EXPECT_EQ(std::vector<CK_BYTE>(pt.begin(), pt.begin() + ptLen), secret);
    std::vector<CK_BYTE> ours(k);
    // oursLen starts at 0; Encrypt_Pad_PKCS sets the output length itself.
    CK_ULONG oursLen = 0;
    ASSERT_TRUE(
        pub->Encrypt_Pad_PKCS(secret.data(), CK_ULONG(secret.size()), ours.data(), &oursLen));
    EXPECT_EQ(rsa.OpenSslDecrypt(ours), secret);

    // Raw operations round-trip; a value not below the modulus fails.
    std::vector<CK_BYTE> raw(k), back(k);
    CK_ULONG rawLen = 0, backLen = k;
    // 17 raw bytes are taken as a number below the modulus. Raw decryption returns k bytes with
    // the value right-aligned after zeros.
    ASSERT_TRUE(pub->Encrypt_Pad_None(secret.data(), CK_ULONG(secret.size()), raw.data(), &rawLen));
    ASSERT_TRUE(prv->Decrypt_Pad_None(raw.data(), rawLen, back.data(), &backLen));
    EXPECT_EQ(std::vector<CK_BYTE>(back.end() - secret.size(), back.end()), secret);
    // k bytes of 0xFF are not below the modulus, so raw encryption and both verifies refuse them.
    std::vector<CK_BYTE> big(k, 0xFF);
    EXPECT_FALSE(pub->Encrypt_Pad_None(big.data(), k, raw.data(), &rawLen));
    EXPECT_EQ(pub->Verify_Pad_None(big.data(), k, secret.data(), CK_ULONG(secret.size())),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(pub->Verify_Pad_PKCS(big.data(), k, info.data(), CK_ULONG(info.size())),
              CKR_SIGNATURE_INVALID);
    // k - 2 bytes cannot fit a PKCS#1 type-1 block, which needs 11 bytes besides the data. This is
    // a general error, not a bad signature.
    std::vector<CK_BYTE> tooLong(k - 2, 1);
    EXPECT_EQ(pub->Verify_Pad_PKCS(theirs.data(), k, tooLong.data(), CK_ULONG(tooLong.size())),
              CKR_GENERAL_ERROR);
    // A raw private-key signature verifies; Verify_Pad_None accepts extra leading zeros on the
    // data side.
    std::vector<CK_BYTE> block(k, 0), rawSig(k);
    std::copy(secret.begin(), secret.end(), block.end() - secret.size());
    CK_ULONG rawSigLen = k;
    // The private raw operation on the zero-padded block is the raw signature.
    ASSERT_TRUE(prv->Decrypt_Pad_None(block.data(), k, rawSig.data(), &rawSigLen));
    ASSERT_EQ(rawSigLen, k);
    // Three zero bytes are put in front of the same data.
    std::vector<CK_BYTE> padded(3, 0);
    padded.insert(padded.end(), secret.begin(), secret.end());
    EXPECT_EQ(pub->Verify_Pad_None(rawSig.data(), k, padded.data(), CK_ULONG(padded.size())),
              CKR_OK);

    // A session key given only N, E and D still signs in software.
    auto bare = MakePrv({{CKA_TOKEN, &session, 1},
                         {CKA_MODULUS, rsa.n.data(), k},
                         {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())},
                         {CKA_PRIVATE_EXPONENT, rsa.d.data(), CK_ULONG(rsa.d.size())}});
    // Without P, Q or the CRT parts, the key signs from D alone. Since the padding is
    // deterministic, the result equals sig.
    ASSERT_EQ(bare->UpdateInternalKey(&pkcs), CKR_OK);
    std::vector<CK_BYTE> sig3(k);
    sigLen = k;
    ASSERT_TRUE(
        bare->Sign_Pad_PKCS(&sha256, msg.data(), CK_ULONG(msg.size()), sig3.data(), &sigLen, true));
    EXPECT_EQ(sig3, sig);
}

// 1031 bits gives a modulus whose byte length is not a whole multiple of 8 bits.
INSTANTIATE_TEST_SUITE_P(Sizes, ObjRsaSoftware, ::testing::Values(1024u, 1031u, 2048u));

TEST(ObjKey, TokenKeySigningRoutes) {
    ScopedSlot slot;
    RsaFixture rsa(1024);
    MbedRsa tokenKey;
    // The fake token's engine holds the whole private key, so its signatures open under the
    // fixture's public key.
    rsa.LoadInto(&tokenKey);
    slot.token.rawKey = &tokenKey;
    slot.token.SetHwMechanisms({CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS});

    CK_BYTE index = 3;
    auto key = MakePrv({{CKA_TOKEN, &kTrue, 1},
                        {CKA_MODULUS, rsa.n.data(), 128},
                        {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())},
                        {CKA_KEY_INDEX, &index, 1}});
    // The template already stores index 3; the token is called with that index.
    key->SetKeyIndex(3);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    std::vector<CK_BYTE> sig(128);
    CK_ULONG sigLen = 128;

    const DigestInfoPrefix* sha1 = FindDigestInfo(CKM_SHA1_RSA_PKCS);
    std::vector<CK_BYTE> info(sha1->prefix, sha1->prefix + 15);
    for (int i = 0; i < 20; ++i) info.push_back(CK_BYTE(i));
    // A 15-byte SHA-1 prefix plus a 20-byte hash is 35 bytes. Given as CKM_RSA_PKCS, the
    // DigestInfo is recognised, and the token receives CKM_SHA1_RSA_PKCS with only the 20 hash
    // bytes, not marked as a whole message.
    ASSERT_TRUE(key->Sign_Pad_PKCS(&pkcs, info.data(), 35, sig.data(), &sigLen, true));
    ASSERT_EQ(slot.token.signCalls.size(), 1u);
    EXPECT_EQ(slot.token.signCalls[0].mechanism, CKM_SHA1_RSA_PKCS);
    EXPECT_EQ(slot.token.signCalls[0].data, std::vector<CK_BYTE>(info.begin() + 15, info.end()));
    EXPECT_FALSE(slot.token.signCalls[0].wholeMessage);
    EXPECT_EQ(slot.token.signCalls[0].keyIndex, 3);

    std::vector<CK_BYTE> pair(36, 7);
    // 36 bytes match the bare length for CKM_RSA_PKCS, so the token gets them unchanged under that
    // mechanism.
    ASSERT_TRUE(key->Sign_Pad_PKCS(&pkcs, pair.data(), 36, sig.data(), &sigLen, true));
    EXPECT_EQ(slot.token.signCalls[1].mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(slot.token.signCalls[1].data, pair);

    const DigestInfoPrefix* sha384 = FindDigestInfo(CKM_SHA384_RSA_PKCS);
    // A 19-byte SHA-384 prefix plus 48 bytes is 67. The token gets CKM_SHA384_RSA_PKCS with the 48
    // hash bytes.
    std::vector<CK_BYTE> info384(sha384->prefix, sha384->prefix + 19);
    info384.resize(67, 0x44);
    ASSERT_TRUE(key->Sign_Pad_PKCS(&pkcs, info384.data(), 67, sig.data(), &sigLen, true));
    EXPECT_EQ(slot.token.signCalls[2].mechanism, CKM_SHA384_RSA_PKCS);
    EXPECT_EQ(slot.token.signCalls[2].data.size(), 48u);

    // 47 bytes of 0x01 form no known DigestInfo and none of the bare lengths 36, 20 or 16, so
    // signing fails.
    std::vector<CK_BYTE> sha224(47, 1);
    EXPECT_FALSE(key->Sign_Pad_PKCS(&pkcs, sha224.data(), 47, sig.data(), &sigLen, true));

    CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const auto msg = Str("<?xml version=\"1.0\"?><SignData/>");
    // true sends the whole message to the token, and the call is logged with wholeMessage set.
    ASSERT_TRUE(
        key->Sign_Pad_PKCS(&sha256, msg.data(), CK_ULONG(msg.size()), sig.data(), &sigLen, true));
    EXPECT_EQ(slot.token.signCalls[3].mechanism, CKM_SHA256_RSA_PKCS);
    EXPECT_TRUE(slot.token.signCalls[3].wholeMessage);

    // A bare 20-byte input is signed exactly as given.
    std::vector<CK_BYTE> bare(20, 0x77);
    sigLen = 128;
    ASSERT_TRUE(key->Sign_Pad_PKCS(&pkcs, bare.data(), 20, sig.data(), &sigLen, true));
    // The count stays at 4: a bare 20-byte value does not go through the token's sign entry.
    // OpenSSL's recovery shows it was signed exactly as given.
    EXPECT_EQ(slot.token.signCalls.size(), 4u);
    EXPECT_EQ(rsa.OpenSslRecoverPkcs1(sig), bare);

    // Raw signing pads the data with leading zeros to the modulus length.
    std::vector<CK_BYTE> ten(10, 0x11);
    sigLen = 128;
    slot.token.rawInputs.clear();
    // rawInputs records 128 bytes: 118 zeros followed by the 10 data bytes.
    ASSERT_TRUE(key->Sign_Pad_None(ten.data(), 10, sig.data(), &sigLen));
    ASSERT_EQ(slot.token.rawInputs.size(), 1u);
    std::vector<CK_BYTE> expected(128, 0);
    std::copy(ten.begin(), ten.end(), expected.end() - 10);
    EXPECT_EQ(slot.token.rawInputs[0], expected);

    // Raw decryption on the token needs the token's hardware CKM_RSA_X_509.
    CK_ULONG outLen = 128;
    // The listed hardware mechanisms lack CKM_RSA_X_509, so raw decryption fails.
    EXPECT_FALSE(key->Decrypt_Pad_None(sig.data(), 128, sig.data(), &outLen));

    // The SHA path signs nothing, so it never reports a signature.
    std::vector<CK_BYTE> untouched(128, 0x99);
    sigLen = 128;
    // Returns false and must not touch the 0x99-filled output.
    EXPECT_FALSE(key->Sign_SHA_PKCS(bare.data(), 20, untouched.data(), &sigLen));
    EXPECT_EQ(untouched, std::vector<CK_BYTE>(128, 0x99));
}

TEST(ObjKey, TokenKeyPkcsDecryption) {
    ScopedSlot slot;
    RsaFixture rsa(1024);
    MbedRsa tokenKey;
    rsa.LoadInto(&tokenKey);
    slot.token.rawKey = &tokenKey;
    // Only the raw mechanism is listed, yet the PKCS#1 decryption below succeeds with it.
    slot.token.SetHwMechanisms({CKM_RSA_X_509});
    auto key = MakePrv({{CKA_TOKEN, &kTrue, 1},
                        {CKA_MODULUS, rsa.n.data(), 128},
                        {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())}});
    key->SetKeyIndex(1);
    const auto secret = Str("wrapped key");
    const auto ct = rsa.OpenSslEncrypt(secret);
    std::vector<CK_BYTE> out(128);
    CK_ULONG outLen = 128;
    ASSERT_TRUE(key->Decrypt_Pad_PKCS(ct.data(), 128, out.data(), &outLen));
    EXPECT_EQ(std::vector<CK_BYTE>(out.begin(), out.begin() + outLen), secret);
    // The 11-byte "wrapped key" does not fit in 4 bytes, so decryption fails.
    outLen = 4;  // the message does not fit
    EXPECT_FALSE(key->Decrypt_Pad_PKCS(ct.data(), 128, out.data(), &outLen));
    // A block that is not type 2 (here: a signature block) is refused.
    std::vector<CK_BYTE> block(128, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[100] = 0;
    std::vector<CK_BYTE> pub(128);
    MbedRsa pubKey;
    pubKey.SetPart(RsaPart::N, rsa.n.data(), rsa.n.size());
    pubKey.SetPart(RsaPart::E, rsa.e.data(), rsa.e.size());
    // Public returns 0 on success.
    ASSERT_EQ(pubKey.Public(block.data(), pub.data()), 0);
    outLen = 128;
    EXPECT_FALSE(key->Decrypt_Pad_PKCS(pub.data(), 128, out.data(), &outLen));
    // The raw road is open because the token lists CKM_RSA_X_509.
    outLen = 128;
    ASSERT_TRUE(key->Decrypt_Pad_None(ct.data(), 128, out.data(), &outLen));
    // The raw result keeps the leading 0x00, so the type-2 marker sits at index 1.
    EXPECT_EQ(out[1], 0x02);
}

TEST(ObjKey, SoftwareKeyGeneration) {
    ScopedSlot slot;
    CP11Obj_RSAPrvKey key(1);
    AttachToScopedSlot(key);
    ASSERT_EQ(key.InitDefaultAttrs(), CKR_OK);
    // GenKeyPair returns 1 on success and 0 on refusal, as the later checks show.
    ASSERT_EQ(key.GenKeyPair(1024), 1);
    EXPECT_EQ(key.GetModulusLen(), 128u);
    std::vector<CK_BYTE> n, e;
    ASSERT_EQ(key.GetModulus(&n), 1);
    ASSERT_EQ(key.GetPublicExponent(&e), 1);
    EXPECT_EQ(n.size(), 128u);
    // With no exponent given, the key uses 65537.
    EXPECT_EQ(e, Hex("010001"));
    const auto msg = Str("generated in software");
    CK_BYTE digest[32];
    MbedDigest::Hash(MbedHashKind::SHA256, msg.data(), msg.size(), digest);
    CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::vector<CK_BYTE> sig(128);
    CK_ULONG sigLen = 128;
    // false: the 32-byte digest is passed in, not the message.
    ASSERT_TRUE(key.Sign_Pad_PKCS(&sha256, digest, 32, sig.data(), &sigLen, false));
    EXPECT_EQ(key.VerifyPkcs1(sig.data(), MbedHashKind::SHA256, digest, 32), 1);
    digest[0] ^= 1;
    // One flipped digest bit makes VerifyPkcs1 return 0.
    EXPECT_EQ(key.VerifyPkcs1(sig.data(), MbedHashKind::SHA256, digest, 32), 0);

    // The slot hands over the template's public exponent as bytes.
    CP11Obj_RSAPrvKey three(1);
    AttachToScopedSlot(three);
    // e3's leading zero is dropped, giving 03. even is 65536 and refused; wide is five bytes and
    // refused; null with zero length falls back to 65537.
    const CK_BYTE e3[] = {0x00, 0x03}, even[] = {0x01, 0x00, 0x00}, wide[] = {1, 0, 0, 0, 1};
    ASSERT_EQ(three.GenKeyPair(512, e3, sizeof(e3)), 1);
    ASSERT_EQ(three.GetPublicExponent(&e), 1);
    EXPECT_EQ(e, Hex("03"));
    EXPECT_EQ(three.GenKeyPair(512, even, sizeof(even)), 0);
    EXPECT_EQ(three.GenKeyPair(512, wide, sizeof(wide)), 0);
    ASSERT_EQ(three.GenKeyPair(512, nullptr, 0), 1);
    ASSERT_EQ(three.GetPublicExponent(&e), 1);
    EXPECT_EQ(e, Hex("010001"));
}

TEST(ObjKey, NoSlotOrTokenFailsSigning) {
    // No ScopedSlot exists in this test, so the key has no slot or token to use.
    auto key = MakePrv({});
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE data[20] = {0}, sig[128];
    CK_ULONG sigLen = 128;
    EXPECT_FALSE(key->Sign_Pad_PKCS(&pkcs, data, 20, sig, &sigLen, false));
    EXPECT_FALSE(key->Sign_Pad_None(data, 20, sig, &sigLen));
    EXPECT_EQ(key->SM2Decrypt(data, 20, sig, &sigLen), CKR_DEVICE_REMOVED);
}

TEST(ObjKey, PublicKeyRebuiltFromTheTokenOnLoad) {
    ScopedSlot slot;
    RsaFixture rsa(1024);
    // The fake token's public halves by key slot: the RSA key at 2, and at 4 a 65-byte SM2 point
    // starting with 0x04.
    slot.token.rsaPublic[2] = {rsa.n, rsa.e};
    std::vector<CK_BYTE> point(65, 0x21);
    point[0] = 0x04;
    slot.token.sm2Public[4] = point;

    CK_BYTE index = 2;
    CK_ULONG sm2Type = CKK_SM2;
    auto pub = MakePub({{CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, (void*)"pub", 3},
                        {CKA_MODULUS, rsa.n.data(), 128},
                        {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())},
                        {CKA_CONTAINER_NAME, (void*)"own", 4},
                        {CKA_KEY_INDEX, &index, 1}});
    ASSERT_EQ(pub->SetObjId(0x21), CKR_OK);
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    // Without the public half, the block holds neither the modulus nor the container name; with
    // true, the modulus is included.
    ASSERT_TRUE(pub->BuildObjBlock(&block, &size, false));
    std::vector<CK_BYTE> stored(block, block + size);
    CK_ATTRIBUTE found;
    EXPECT_FALSE(FindAttrInBlock(block, size, CKA_MODULUS, &found));
    EXPECT_FALSE(FindAttrInBlock(block, size, CKA_CONTAINER_NAME, &found));
    ASSERT_TRUE(pub->BuildObjBlock(&block, &size, true));
    EXPECT_TRUE(FindAttrInBlock(block, size, CKA_MODULUS, &found));

    CP11Obj_RSAPubKey loaded(1);
    AttachToScopedSlot(loaded);
    ASSERT_EQ(loaded.InitDefaultAttrs(), CKR_OK);
    // Loads the block that has no modulus. The modulus comes from the token's slot 2, and the
    // loader fills CKA_MODULUS_BITS (1024 in 4 bytes) and CKA_TRUSTED.
    ASSERT_EQ(loaded.LoadUpdateObject(true, stored.data(), CK_ULONG(stored.size())), CKR_OK);
    EXPECT_EQ(loaded.GetKeyIndex(), 2);
    EXPECT_EQ(loaded.GetAttr(CKA_MODULUS)->Length(), 128u);
    EXPECT_EQ(loaded.GetAttr(CKA_MODULUS_BITS)->Length(), 4u);
    EXPECT_EQ(loaded.GetAttr(CKA_MODULUS_BITS)->ULONGValue(), 1024u);
    EXPECT_EQ(loaded.GetAttr(CKA_TRUSTED)->BoolValue(), CK_TRUE);
    EXPECT_EQ(loaded.GetModulusLen(), 128u);
    // Not in any container: the key's own name stays as it was (here: the default, empty).
    EXPECT_EQ(loaded.GetAttr(CKA_CONTAINER_NAME)->Length(), 0u);

    // In a container: the key takes the container's name.
    auto* container = new CP11Obj_Container(1);
    AttachToScopedSlot(*container);
    ASSERT_EQ(container->InitDefaultAttrs(), CKR_OK);
    // The container's value starts with 0x21, the id the stored block carries. The container is
    // created with new and handed to the slot at handle 0x100; the test does not delete it.
    CK_BYTE value[24] = {0x21, 0, 0, 0};
    CK_ATTRIBUTE cv[] = {{CKA_VALUE, value, 24}, {CKA_CONTAINER_NAME, (void*)"BOX", 4}};
    ASSERT_EQ(container->ApplyTemplate(cv, 2), CKR_OK);
    slot.AddObject(0x100, container);
    CP11Obj_RSAPubKey inBox(1);
    AttachToScopedSlot(inBox);
    ASSERT_EQ(inBox.InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(inBox.LoadUpdateObject(true, stored.data(), CK_ULONG(stored.size())), CKR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(inBox.GetAttr(CKA_CONTAINER_NAME)->Value()), "BOX");

    // SM2: the point comes back in CKA_MODULUS, the exponent is empty.
    CK_BYTE sm2Index = 4;
    // An SM2 key type in a public key object at slot 4, built without the public half.
    auto sm2 = MakePub({{CKA_TOKEN, &kTrue, 1},
                        {CKA_KEY_TYPE, &sm2Type, sizeof(sm2Type)},
                        {CKA_KEY_INDEX, &sm2Index, 1}});
    ASSERT_EQ(sm2->SetObjId(0x22), CKR_OK);
    ASSERT_TRUE(sm2->BuildObjBlock(&block, &size, false));
    std::vector<CK_BYTE> sm2Block(block, block + size);
    CP11Obj_RSAPubKey sm2Loaded(1);
    AttachToScopedSlot(sm2Loaded);
    ASSERT_EQ(sm2Loaded.InitDefaultAttrs(), CKR_OK);
    // The point read from the token's slot 4 comes back in CKA_MODULUS.
    ASSERT_EQ(sm2Loaded.LoadUpdateObject(true, sm2Block.data(), CK_ULONG(sm2Block.size())), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(sm2Loaded.GetAttr(CKA_MODULUS)->Value(),
                                   sm2Loaded.GetAttr(CKA_MODULUS)->Value() + 65),
              point);
    EXPECT_EQ(sm2Loaded.GetAttr(CKA_PUBLIC_EXPONENT)->Length(), 0u);

    // A key slot that holds no such key: CKR_KEY_HANDLE_INVALID, so the loader skips this block
    // alone, also where the read cannot tell a refusal from a broken exchange and the key
    // check's read can; a broken exchange fails the load.
    slot.token.rsaPublic.clear();
    const struct {
        const char* name;
        CK_RV read, half, expected;
    } missingRows[] = {
        {"the read says so", CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID},
        {"the token refused the read", CKR_DEVICE_ERROR, CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID},
        {"the exchange broke", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
    };
    for (const auto& row : missingRows) {
        SCOPED_TRACE(row.name);
        slot.token.missingKeyRead = row.read;
        slot.token.missingKeyHalf = row.half;
        CP11Obj_RSAPubKey missing(1);
        AttachToScopedSlot(missing);
        ASSERT_EQ(missing.InitDefaultAttrs(), CKR_OK);
        EXPECT_EQ(missing.LoadUpdateObject(true, stored.data(), CK_ULONG(stored.size())), row.expected);
    }
}

// A reload from the token keeps a key object the same object (CP11ObjBase::Identity) while it
// stays the same key, whatever else its block changes and in whatever form its values come
// back (a CK_ULONG in four bytes, an exponent with a leading zero); once another process has put
// another key there (destroyed the key and made another in its key slot, or under its handle),
// the reload makes it another object, so an operation started with the old one does not go on.
TEST(ObjKey, AReloadAsAnotherKeyMakesAnotherObject) {
    ScopedSlot slot;
    RsaFixture first(1024), second(1024);
    // keepPublic false: a block that keeps no public half, as blocks written elsewhere may be.
    auto reload = [](CP11ObjBase& into, CP11ObjBase& from, bool keepPublic = true) {
        EXPECT_EQ(from.SetObjId(0x21), CKR_OK);
        CK_BYTE* block = nullptr;
        CK_ULONG size = 0;
        EXPECT_TRUE(from.BuildObjBlock(&block, &size, keepPublic));
        std::vector<CK_BYTE> stored(block, block + size);
        return into.LoadUpdateObject(true, stored.data(), CK_ULONG(stored.size()));
    };
    // The label is 1 byte without terminator; the index is read through the pointer when the
    // template is applied.
    auto keyTemplate = [](const char* label, RsaFixture* key, CK_BYTE* index) {
        return std::vector<CK_ATTRIBUTE>{
            {CKA_TOKEN, &kTrue, 1},
            {CKA_LABEL, (void*)label, 1},
            {CKA_MODULUS, key->n.data(), CK_ULONG(key->n.size())},
            {CKA_PUBLIC_EXPONENT, key->e.data(), CK_ULONG(key->e.size())},
            {CKA_KEY_INDEX, index, 1}};
    };
    struct Step {
        const char* name;
        const char* label;
        RsaFixture* key;  // in the block and in the token's key slot
        CK_BYTE index;
        bool sameObject;
    } steps[] = {
        {"its own block", "a", &first, 2, true},
        {"a new label", "b", &first, 2, true},
        {"another key in its key slot", "b", &second, 2, false},
        {"another key slot", "b", &second, 3, false},
    };
    // As a generation or an import leaves it: its values in the template's forms.
    CK_BYTE created = 2;
    // pub starts as a generation or import leaves it, with the exponent in the fixture's own form.
    auto pub = MakePub(keyTemplate("a", &first, &created));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The token hands the exponent back a byte wider.
        std::vector<CK_BYTE> wide(s.key->e.size() + 1, 0);
        std::copy(s.key->e.begin(), s.key->e.end(), wide.begin() + 1);
        // The token's slot gets this step's key, so block and slot agree in every step.
        slot.token.rsaPublic[s.index] = {s.key->n, wide};
        CK_BYTE index = s.index;
        auto stored = MakePub(keyTemplate(s.label, s.key, &index));
        const uint64_t before = pub->Identity();
        ASSERT_EQ(reload(*pub, *stored), CKR_OK);
        EXPECT_EQ(pub->Identity() == before, s.sameObject);
        EXPECT_EQ(pub->GetKeyIndex(), s.index);
    }
    {
        // A block that keeps another public half than the key its slot holds (the slot was
        // written over since) is not made that key: the reload is refused, and the loader skips
        // the block.
        SCOPED_TRACE("a block with another modulus than its key slot's");
        CK_BYTE index = 3;
        // First's modulus in a block for slot 3, which now holds second's key after the last step.
        auto stored = MakePub(keyTemplate("b", &first, &index));
        EXPECT_EQ(reload(*pub, *stored), CKR_KEY_HANDLE_INVALID);
    }
    {
        // Where the block keeps no public half, nothing tells: the key is the slot's.
        SCOPED_TRACE("a block without a modulus");
        CK_BYTE index = 2;
        // Slot 2 holds first's key. The block's template used second's modulus but was built
        // without the public half, so the loaded modulus is first's.
        slot.token.rsaPublic[2] = {first.n, first.e};
        auto stored = MakePub(keyTemplate("b", &second, &index));
        ASSERT_EQ(reload(*pub, *stored, false), CKR_OK);
        EXPECT_EQ(pub->GetKeyIndex(), 2);
        const CP11ObjAttr* n = pub->GetAttr(CKA_MODULUS);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(std::vector<CK_BYTE>(n->Value(), n->Value() + n->Length()), first.n);
    }

    // A secret key is its value.
    const std::vector<CK_BYTE> v1(16, 0x11), v2(16, 0x22);
    // A token AES key with a 1-byte label and a 16-byte value.
    auto makeAes = [](CAESKeyObj& key, const char* label, const std::vector<CK_BYTE>& value) {
        AttachToScopedSlot(key);
        ASSERT_EQ(key.InitDefaultAttrs(), CKR_OK);
        CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_LABEL, (void*)label, 1},
                               {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), 16}};
        ASSERT_EQ(key.ApplyTemplate(tmpl, 3), CKR_OK);
    };
    CAESKeyObj aes(1);
    makeAes(aes, "a", v1);
    for (const auto& [name, label, value, same] :
         {std::make_tuple("its own block", "a", &v1, true),
          std::make_tuple("a new label", "b", &v1, true),
          std::make_tuple("another value", "b", &v2, false)}) {
        SCOPED_TRACE(name);
        CAESKeyObj stored(1);
        makeAes(stored, label, *value);
        const uint64_t before = aes.Identity();
        // Only the identity is checked here; a change of value alone makes another object.
        reload(aes, stored);
        EXPECT_EQ(aes.Identity() == before, same);
    }
}

// A key made by value goes to the token only with the store's write of its record
// (SendKeyToToken); its private values leave the object once that write ends (DropSentKey).
TEST(ObjKey, ImportsToTheToken) {
    ScopedSlot slot;
    RsaFixture rsa(1024);
    // Public key: a free index, written by the store.
    auto pub = std::make_unique<CP11Obj_RSAPubKey>(1);
    AttachToScopedSlot(*pub);
    ASSERT_EQ(pub->InitDefaultAttrs(), CKR_OK);
    // The template asks for index 6, but the store picks the free index 0 on send.
    CK_BYTE forged = 6;
    CK_ATTRIBUTE pubTmpl[] = {{CKA_TOKEN, &kTrue, 1},
                              {CKA_MODULUS, rsa.n.data(), 128},
                              {CKA_PUBLIC_EXPONENT, rsa.e.data(), CK_ULONG(rsa.e.size())},
                              {CKA_KEY_INDEX, &forged, 1}};
    ASSERT_EQ(pub->CreateOnToken(pubTmpl, 4), CKR_OK);
    // CreateOnToken alone writes nothing to the store.
    EXPECT_TRUE(slot.store.writtenIndexes.empty());
    ASSERT_EQ(pub->SendKeyToToken(), CKR_OK);
    ASSERT_EQ(slot.store.writtenIndexes.size(), 1u);
    EXPECT_EQ(slot.store.writtenIndexes[0], 0);  // the template's index is not taken
    EXPECT_EQ(pub->GetKeyIndex(), 0);
    EXPECT_EQ(pub->GetAttr(CKA_KEY_INDEX)->Value()[0], 0);
    // release hands the object to the slot, where its index 0 is found when the private key joins
    // it.
    slot.AddObject(0x10, pub.release());

    // Private key without a coefficient: refused before any token write.
    CK_BBOOL token = CK_TRUE;
    auto tmpl = rsa.PrivateTemplate(&token);
    auto noCoeff = tmpl;
    // pop_back removes the last template entry, the coefficient.
    noCoeff.pop_back();
    CP11Obj_RSAPrvKey partial(1);
    AttachToScopedSlot(partial);
    ASSERT_EQ(partial.InitDefaultAttrs(), CKR_OK);
    EXPECT_EQ(partial.CreateOnToken(noCoeff.data(), CK_ULONG(noCoeff.size())),
              CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(slot.token.rsaPrvWrites, 0);

    // Full private key: joins the public key's index; components emptied afterwards.
    auto prv = std::make_unique<CP11Obj_RSAPrvKey>(1);
    AttachToScopedSlot(*prv);
    ASSERT_EQ(prv->InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(prv->CreateOnToken(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
    EXPECT_EQ(slot.token.rsaPrvWrites, 0);
    ASSERT_EQ(prv->SendKeyToToken(), CKR_OK);
    // After the send, DropSentKey empties the private components while keeping the index.
    prv->DropSentKey();
    EXPECT_EQ(prv->GetKeyIndex(), 0);
    EXPECT_EQ(slot.token.rsaPrvWrites, 1);
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        EXPECT_EQ(prv->GetAttr(t)->Length(), 0u) << std::hex << t;
    }
    // Nor do their bytes linger in the kept attribute buffer.
    const CP11ObjAttr* d = prv->GetAttr(CKA_PRIVATE_EXPONENT);
    // The first rsa.d.size() bytes of the kept buffer must read as zeros, not as the old exponent.
    EXPECT_EQ(std::vector<CK_BYTE>(d->Value(), d->Value() + rsa.d.size()),
              std::vector<CK_BYTE>(rsa.d.size(), 0));

    // SM2 private key: the scalar is emptied and wiped whether or not the token took it.
    std::vector<CK_BYTE> point(65, 0x31), scalar(32, 0x55);
    point[0] = 0x04;
    CK_ULONG sm2 = CKK_SM2;
    CK_ATTRIBUTE sm2Tmpl[] = {{CKA_TOKEN, &kTrue, 1},
                              {CKA_KEY_TYPE, &sm2, sizeof(sm2)},
                              {CKA_MODULUS, point.data(), 65},
                              {CKA_PRIVATE_EXPONENT, scalar.data(), 32}};
    // The fake token fails SM2 writes for this object.
    slot.token.sm2WriteResult = CKR_DEVICE_ERROR;
    CP11Obj_RSAPrvKey failing(1);
    AttachToScopedSlot(failing);
    ASSERT_EQ(failing.InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(failing.CreateOnToken(sm2Tmpl, 4), CKR_OK);
    EXPECT_EQ(failing.SendKeyToToken(), CKR_DEVICE_ERROR);
    failing.DropSentKey();
    const CP11ObjAttr* left = failing.GetAttr(CKA_PRIVATE_EXPONENT);
    EXPECT_EQ(left->Length(), 0u);
    EXPECT_EQ(std::vector<CK_BYTE>(left->Value(), left->Value() + 32), std::vector<CK_BYTE>(32, 0));
    slot.token.sm2WriteResult = CKR_OK;
    CP11Obj_RSAPrvKey sm2Key(1);
    AttachToScopedSlot(sm2Key);
    ASSERT_EQ(sm2Key.InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(sm2Key.CreateOnToken(sm2Tmpl, 4), CKR_OK);
    ASSERT_EQ(sm2Key.SendKeyToToken(), CKR_OK);
    sm2Key.DropSentKey();
    EXPECT_EQ(sm2Key.GetAttr(CKA_PRIVATE_EXPONENT)->Length(), 0u);
    // A successful SM2 write gives a real index, not the unset 0xFF.
    EXPECT_NE(sm2Key.GetKeyIndex(), 0xFF);

    // SM2 operations: a session key cannot decrypt; a point must be 65 bytes.
    CP11Obj_RSAPrvKey sessionSm2(1);
    AttachToScopedSlot(sessionSm2);
    ASSERT_EQ(sessionSm2.InitDefaultAttrs(), CKR_OK);
    CK_BYTE in[100] = {0}, out[200];
    CK_ULONG outLen = sizeof(out);
    // A session SM2 key has no token key to decrypt with.
    EXPECT_EQ(sessionSm2.SM2Decrypt(in, 100, out, &outLen), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(sm2Key.SM2Decrypt(in, 100, out, &outLen), CKR_OK);
    std::vector<CK_BYTE> shortPoint(64, 4);
    // A 64-byte point is one byte short of 65, so encryption refuses it.
    auto pub64 = MakePub({{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS, shortPoint.data(), 64}});
    EXPECT_EQ(pub64->SM2Encrypt(in, 10, out, &outLen), CKR_DATA_INVALID);
}

TEST(ObjKey, ImportRefusesIncompleteKeys) {
    ScopedSlot slot;
    CP11Obj_RSAPrvKey key(1);
    AttachToScopedSlot(key);
    CK_BYTE n[4] = {1, 2, 3, 4}, e[1] = {3};
    // A key object built without the default template: no coefficient attribute at all.
    CK_ATTRIBUTE attrs[] = {
        {CKA_TOKEN, &kTrue, 1},       {CKA_KEY_TYPE, (void*)"\0\0\0\0\0\0\0\0", 8},
        {CKA_MODULUS, n, 4},          {CKA_PUBLIC_EXPONENT, e, 1},
        {CKA_PRIVATE_EXPONENT, n, 4}, {CKA_PRIME_1, n, 2},
        {CKA_PRIME_2, n, 2},          {CKA_EXPONENT_1, n, 2},
        {CKA_EXPONENT_2, n, 2}};
    // Added without InitDefaultAttrs, so no coefficient attribute exists at all.
    ASSERT_EQ(key.AddAttrs(attrs, 9), CKR_OK);
    EXPECT_EQ(key.CreateWriteKeyItem(), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(slot.token.rsaPrvWrites, 0);
    CP11Obj_RSAPubKey pub(1);
    AttachToScopedSlot(pub);
    ASSERT_EQ(pub.InitDefaultAttrs(), CKR_OK);
    // Defaults only, with no modulus or point, so both writes are refused.
    EXPECT_EQ(pub.CreateWriteKeyItem(), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(pub.WriteSM2Key(), CKR_TEMPLATE_INCONSISTENT);
}

TEST(ObjTokenCipher, SsfAndScbRules) {
    std::vector<CK_BYTE> key16(16, 0x0F), key32(32, 0x0F), key24(24, 0x0F);
    CK_BYTE iv[16] = {0};
    CK_MECHANISM scbEcb = {CKM_SCB2_ECB, nullptr, 0};
    CK_MECHANISM scbCbc = {CKM_SCB2_CBC, iv, 16};
    CK_MECHANISM ssfEcb = {CKM_SSF33_ECB, nullptr, 0};
    CK_MECHANISM ssfCbc8 = {CKM_SSF33_CBC, iv, 8};
    std::vector<CK_BYTE> data(32, 0xA0), out(32, 0);
    {
        ScopedSlot slot;
        // Defaults first, then the value as the only template attribute.
        auto make = [](CSecretKeyObj& k, std::vector<CK_BYTE>& v) {
            ASSERT_EQ(k.InitDefaultAttrs(), CKR_OK);
            CK_ATTRIBUTE a = {CKA_VALUE, v.data(), CK_ULONG(v.size())};
            ASSERT_EQ(k.ApplyTemplate(&a, 1), CKR_OK);
        };
        CSCB2KeyObj scb(1), scb16(1), scb24(1);
        AttachToScopedSlot(scb);
        AttachToScopedSlot(scb16);
        AttachToScopedSlot(scb24);
        CSSF33KeyObj ssf(1);
        AttachToScopedSlot(ssf);
        make(scb, key32);
        make(scb16, key16);
        make(scb24, key24);
        make(ssf, key16);
        // The token lists no hardware mechanisms yet, so SCB2 ECB is refused.
        EXPECT_EQ(scb.UpdateInternalKey(&scbEcb), CKR_MECHANISM_INVALID);  // token lacks it
        slot.token.SetHwMechanisms({CKM_SCB2_ECB, CKM_SSF33_ECB});
        EXPECT_EQ(scb.UpdateInternalKey(&scbEcb), CKR_OK);
        EXPECT_EQ(scb.UpdateInternalKey(&ssfEcb), CKR_MECHANISM_INVALID);
        EXPECT_EQ(scb16.UpdateInternalKey(&scbCbc), CKR_OK);
        // SCB2 accepts 32 and 16 bytes but refuses 24 as a parameter error.
        EXPECT_EQ(scb24.UpdateInternalKey(&scbEcb), CKR_MECHANISM_PARAM_INVALID);
        // SSF33 CBC refuses an 8-byte IV.
        EXPECT_EQ(ssf.UpdateInternalKey(&ssfCbc8), CKR_MECHANISM_INVALID);
        EXPECT_EQ(ssf.UpdateInternalKey(&ssfEcb), CKR_OK);

        // Private keys need the user in every mode, SCB2 CBC included; nothing reaches the token.
        const int callsBefore = slot.token.cipherCalls;
        EXPECT_EQ(scb.ecb_Encrypt(data.data(), out.data(), 32), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(scb.ecb_Decrypt(data.data(), out.data(), 32), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(ssf.ecb_Encrypt(data.data(), out.data(), 32), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(ssf.cbc_Encrypt(data.data(), out.data(), 32, iv), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(ssf.cbc_Decrypt(data.data(), out.data(), 32, iv), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(scb.cbc_Encrypt(data.data(), out.data(), 32, iv), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(scb.cbc_Decrypt(data.data(), out.data(), 32, iv), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(slot.token.cipherCalls, callsBefore);
        // Still logged out, yet lengths 0 and 20 give argument errors, so ECB encryption checks
        // the length before the login.
        EXPECT_EQ(scb.ecb_Encrypt(data.data(), out.data(), 0), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(scb.ecb_Encrypt(data.data(), out.data(), 20), CKR_ARGUMENTS_BAD);
        slot.SetLoginState(CSlot::LOGIN_USER);
        // Once logged in, a 20-byte SCB2 decryption is a data length error.
        EXPECT_EQ(scb.ecb_Decrypt(data.data(), out.data(), 20), CKR_DATA_LEN_RANGE);
        ASSERT_EQ(ssf.ecb_Encrypt(data.data(), out.data(), 32), CKR_OK);
        // The first byte is 0xA0 XOR 0x0F = 0xAF.
        EXPECT_EQ(out[0], 0xA0 ^ 0x0F);
        EXPECT_EQ(scb.cbc_Encrypt(data.data(), out.data(), 32, iv), CKR_OK);
        CK_ULONG size = 0;
        // Even with a null mechanism, SCB2 reports 16.
        EXPECT_EQ(scb.GetBlockSize(nullptr, &size), CKR_OK);
        EXPECT_EQ(size, 16u);
        EXPECT_EQ(scb.GetTypeName(), "SCB2 Obj");
        EXPECT_EQ(ssf.GetTypeName(), "SSF33 Obj");
    }
    // The slot is gone: every operation fails and leaves the output alone.
    CSSF33KeyObj orphan(1);
    AttachToScopedSlot(orphan);
    ASSERT_EQ(orphan.InitDefaultAttrs(), CKR_OK);
    std::vector<CK_BYTE> untouched(32, 0x99);
    EXPECT_EQ(orphan.UpdateInternalKey(&ssfEcb), CKR_DEVICE_REMOVED);
    EXPECT_EQ(orphan.ecb_Encrypt(data.data(), untouched.data(), 32), CKR_DEVICE_REMOVED);
    EXPECT_EQ(orphan.cbc_Decrypt(data.data(), untouched.data(), 32, iv), CKR_DEVICE_REMOVED);
    EXPECT_EQ(untouched, std::vector<CK_BYTE>(32, 0x99));
}

// A token that logs what reaches its block-cipher entries and answers CKR_OK.
class CipherLogToken : public FakeToken {
public:
    // One logged call: the entry name such as "SCB2 CBC encrypt", the algorithm byte, and the key
    // bytes received.
    struct Call {
        std::string entry;
        CK_BYTE algorithm;
        std::vector<CK_BYTE> key;
    };
    std::vector<Call> calls;

    using R = CK_RV;
    using B = CK_BYTE;
    using K = const CK_BYTE*;
    using L = CK_ULONG;
    using P = CK_BYTE*;
    // The ECB entries pass their own encrypt flag e; the CBC entries log a fixed 1 or 0.
    R SSF33EcbCrypt(B a, K k, L n, K, P, L, B e, B) override { return On("SSF33 ECB", e, a, k, n); }
    R SCB2EcbCrypt(B a, K k, L n, K, P, L, B e, B) override { return On("SCB2 ECB", e, a, k, n); }
    R SSF33CbcEncrypt(B a, K k, L n, P, P, P, L) override { return On("SSF33 CBC", 1, a, k, n); }
    R SSF33CbcDecrypt(B a, K k, L n, P, P, P, L) override { return On("SSF33 CBC", 0, a, k, n); }
    R SCB2CbcEncrypt(B a, K k, L n, P, P, P, L) override { return On("SCB2 CBC", 1, a, k, n); }
    R SCB2CbcDecrypt(B a, K k, L n, P, P, P, L) override { return On("SCB2 CBC", 0, a, k, n); }

private:
    // Records the call and answers CKR_OK without computing anything.
    CK_RV On(const std::string& mode, B encrypt, B algorithm, K key, L keyLength) {
        calls.push_back(
            {mode + (encrypt ? " encrypt" : " decrypt"), algorithm, {key, key + keyLength}});
        return CKR_OK;
    }
};

// Each cipher reaches its own token entries with its algorithm code and its whole key length;
// a short SCB2 value goes out followed by zeros, over whatever key came before it.
TEST(ObjTokenCipher, EachCipherSendsItsOwnParameters) {
    // Per cipher: a factory, its mechanisms, the algorithm byte expected at the token, the full
    // key length, and a refused length with its error.
    struct Case {
        const char* name;
        std::unique_ptr<CTokenCipherKeyObj> (*make)();
        CK_MECHANISM_TYPE ecb, cbc;
        CK_BYTE algorithm;
        CK_ULONG keyLength;
        CK_ULONG refusedLength;
        CK_RV refusedError;
        bool partialEcbEncryptReachesToken;  // SCB2 refuses 20 bytes before the token sees them
    } cases[] = {
        {"SSF33", [] { return std::unique_ptr<CTokenCipherKeyObj>(new CSSF33KeyObj(1)); },
         CKM_SSF33_ECB, CKM_SSF33_CBC, 10, 16, 32, CKR_KEY_SIZE_RANGE, true},
        {"SCB2", [] { return std::unique_ptr<CTokenCipherKeyObj>(new CSCB2KeyObj(1)); },
         CKM_SCB2_ECB, CKM_SCB2_CBC, 11, 32, 24, CKR_MECHANISM_PARAM_INVALID, false},
    };
    CK_BYTE iv[16] = {0};
    std::vector<CK_BYTE> data(32, 0xA0), out(32, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CipherLogToken token;
        token.SetHwMechanisms({CKM_SCB2_ECB, CKM_SSF33_ECB});
        // The slot uses this logging token and starts logged in as user.
        ScopedSlot slot(&token, CSlot::LOGIN_USER);
        CK_MECHANISM ecb = {c.ecb, nullptr, 0};
        CK_MECHANISM cbc = {c.cbc, iv, 16};
        auto keyOf = [&](const std::vector<CK_BYTE>& value) {
            std::unique_ptr<CTokenCipherKeyObj> key = c.make();
            AttachToScopedSlot(*key);
            EXPECT_EQ(key->InitDefaultAttrs(), CKR_OK);
            CK_ATTRIBUTE a = {CKA_VALUE, const_cast<CK_BYTE*>(value.data()),
                              CK_ULONG(value.size())};
            EXPECT_EQ(key->ApplyTemplate(&a, 1), CKR_OK);
            return key;
        };
        // A value of the refused length fails the ECB update with that cipher's error.
        EXPECT_EQ(keyOf(std::vector<CK_BYTE>(c.refusedLength, 0xEE))->UpdateInternalKey(&ecb),
                  c.refusedError);

        // A full key first, then a 16-byte value into the same object.
        std::unique_ptr<CTokenCipherKeyObj> key = keyOf(std::vector<CK_BYTE>(c.keyLength, 0xEE));
        ASSERT_EQ(key->UpdateInternalKey(&ecb), CKR_OK);
        std::vector<CK_BYTE> value(16);
        for (size_t i = 0; i < value.size(); ++i) value[i] = CK_BYTE(i + 1);
        CK_ATTRIBUTE a = {CKA_VALUE, value.data(), CK_ULONG(value.size())};
        // After an ECB update with a full key, a 16-byte value replaces it in the same object
        // before the CBC update.
        ASSERT_EQ(key->ApplyTemplate(&a, 1), CKR_OK);
        ASSERT_EQ(key->UpdateInternalKey(&cbc), CKR_OK);
        std::vector<CK_BYTE> sent = value;
        // The key sent is the value zero-padded to keyLength. For SSF33 (16) it is unchanged; for
        // SCB2 (32) it is 16 bytes plus 16 zeros, with none of the earlier 0xEE bytes.
        sent.resize(c.keyLength, 0);

        EXPECT_EQ(key->ecb_Encrypt(data.data(), out.data(), 32), CKR_OK);
        EXPECT_EQ(key->ecb_Decrypt(data.data(), out.data(), 32), CKR_OK);
        EXPECT_EQ(key->cbc_Encrypt(data.data(), out.data(), 32, iv), CKR_OK);
        EXPECT_EQ(key->cbc_Decrypt(data.data(), out.data(), 32, iv), CKR_OK);
        const std::string name = c.name;
        const std::vector<std::string> entries = {name + " ECB encrypt", name + " ECB decrypt",
                                                  name + " CBC encrypt", name + " CBC decrypt"};
        ASSERT_EQ(token.calls.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(token.calls[i].entry, entries[i]);
            EXPECT_EQ(token.calls[i].algorithm, c.algorithm) << entries[i];
            EXPECT_EQ(token.calls[i].key, sent) << entries[i];
        }
        // SSF33 passes 20 bytes to the token and adds a call; SCB2 refuses them before any call.
        EXPECT_EQ(key->ecb_Encrypt(data.data(), out.data(), 20),
                  c.partialEcbEncryptReachesToken ? CKR_OK : CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.calls.size(), entries.size() + (c.partialEcbEncryptReachesToken ? 1 : 0));
    }
}
