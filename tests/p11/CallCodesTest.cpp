// Codes of single calls through the module and a fresh virtual token: a call of an operation
// that answers anything but a length ends the operation (a refused login included); a signature
// numerically at or above the modulus is an invalid signature; the login a new object needs is
// decided on the object as it will be, its defaults applied.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>

#include "TokenKeysFixture.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/RsaTestKey.h"

namespace p11codes {
namespace {

using hmtest::Bytes;

// Encrypts with the RSA public key under PKCS#1 v1.5 padding, giving a ciphertext that the token's
// C_Decrypt with CKM_RSA_PKCS should turn back into the plain text; the output starts at the key's
// size in bytes and is cut to the length OpenSSL writes.
Bytes PublicEncrypt(EVP_PKEY* key, const Bytes& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &length, plain.data(), plain.size()) == 1;
    // The context is freed on both paths before the result is sized; a failed step leaves an empty
    // result, which the caller checks.
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

// Makes a one-shot SHA-256 with RSA signature through EVP_DigestSign, the form that
// CKM_SHA256_RSA_PKCS verifies; an empty result means that a step failed.
Bytes Sha256Sign(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t length = out.size();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

// The big-endian number plus one, at the same length (the modulus is below 2^(8 * length) - 1).
Bytes PlusOne(Bytes value) {
    // Walks from the last, least significant byte and stops at the first byte that does not wrap
    // to zero; for example {0x12, 0xFF} becomes {0x13, 0x00}, and {0x12, 0x34} becomes {0x12,
    // 0x35}.
    for (size_t i = value.size(); i-- > 0;) {
        if (++value[i] != 0) break;
    }
    return value;
}

// The template is taken by value because C_CreateObject needs a non-const attribute pointer; a
// refused creation is reported through EXPECT and returns handle 0.
CK_OBJECT_HANDLE MakeObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, hmtest::AttributeList tmpl) {
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(f->C_CreateObject(h, tmpl.data(), tmpl.size(), &object), CKR_OK);
    return object;
}

// The 16-byte value makes this an AES-128 key, so the ECB calls below work on single 16-byte
// blocks; CKA_TOKEN false keeps it a session object.
hmtest::AttributeList SessionAesKey() {
    return hmtest::AttributeList()
        .Number(CKA_CLASS, CKO_SECRET_KEY)
        .Number(CKA_KEY_TYPE, CKK_AES)
        .Flag(CKA_TOKEN, CK_FALSE)
        .Flag(CKA_PRIVATE, CK_FALSE)
        .Flags({CKA_ENCRYPT, CKA_DECRYPT})
        .Add(CKA_VALUE, "fedcba9876543210", 16);
}

using OperationEndTest = TokenKeysTest;

// A sign or decrypt call refused for the missing login ends its operation: it cannot be
// finished after the next login (nor does the token see it), and it blocks no other start.
TEST_F(OperationEndTest, ARefusedLoginEndsTheOperation) {
    // Builds an OpenSSL copy of the token key's public half from the modulus and exponent read off
    // m_pub; it is used to make the ciphertext and to check the signature.
    hmtest::Pkey pub(hmtest::RsaPublic(ReadBytes(m_pub, CKA_MODULUS), ReadBytes(m_pub, CKA_PUBLIC_EXPONENT)));
    ASSERT_NE(pub, nullptr);
    const Bytes message = hmtest::Str("pay 10 to Bob");
    const Bytes secret = hmtest::Str("a session secret");
    const Bytes cipher = PublicEncrypt(pub.get(), secret);
    ASSERT_FALSE(cipher.empty());
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    // Both operations share this buffer; each run resets outLen to the buffer size first, so an
    // earlier result's length never shrinks the next buffer.
    Bytes out(256);
    CK_ULONG outLen = 0;
    // Each operation has three steps: start it, run it in one call into out and outLen, and check
    // the result against OpenSSL.
    const struct {
        const char* name;
        std::function<CK_RV()> init;
        std::function<CK_RV()> run;  // into out and outLen
        std::function<void()> checkResult;
    } ops[] = {
        {"C_Sign", [&] { return f->C_SignInit(h, &sign, m_key); },
         [&] {
             outLen = out.size();
             return f->C_Sign(h, const_cast<CK_BYTE*>(message.data()), message.size(), out.data(), &outLen);
         },
         [&] {
             EXPECT_TRUE(hmtest::RsaVerify(pub.get(), EVP_sha256(), message, Bytes(out.begin(), out.begin() + outLen)));
         }},
        {"C_Decrypt", [&] { return f->C_DecryptInit(h, &rsa, m_key); },
         [&] {
             outLen = out.size();
             return f->C_Decrypt(h, const_cast<CK_BYTE*>(cipher.data()), cipher.size(), out.data(), &outLen);
         },
         [&] { EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), secret); }},
    };
    // These are two ways the session loses its login between the start and the run: its own
    // logout, or the fixture's wrong-PIN helper.
    const struct {
        const char* name;
        std::function<void()> logOff;
    } logOffs[] = {
        {"C_Logout", [&] { ASSERT_EQ(f->C_Logout(h), CKR_OK); }},
        {"a wrong PIN in another process", [&] { WrongPinElsewhere(); }},
    };
    // Two operations times two log-offs make four rounds on the same session, and each round ends
    // logged in with no operation left active.
    for (const auto& op : ops) {
        for (const auto& logOff : logOffs) {
            SCOPED_TRACE(std::string(op.name) + " after " + logOff.name);
            // Logs in only when the session is not already in user state, because logging in twice
            // would not answer CKR_OK; from the second round on the session is still logged in
            // from the round before.
            if (State() != CKS_RW_USER_FUNCTIONS) {
                ASSERT_EQ(Login(), CKR_OK);
            }
            ASSERT_EQ(op.init(), CKR_OK);
            logOff.logOff();
            // The refused run is expected to end the operation, which the steps below check.
            EXPECT_EQ(op.run(), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
            // Nothing is left running to refuse another start.
            EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
            EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
            EXPECT_EQ(f->C_DigestInit(h, &sha256), CKR_OK);
            CK_BYTE digest[32];
            CK_ULONG digestLen = sizeof digest;
            EXPECT_EQ(f->C_Digest(h, const_cast<CK_BYTE*>(message.data()), message.size(), digest, &digestLen),
                      CKR_OK);
            ASSERT_EQ(Login(), CKR_OK);
            // Takes the token's command count before the retry; the refused operation must be
            // neither resumed nor sent to the token.
            const long before = Commands();
            EXPECT_EQ(op.run(), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED)) << "the refused operation ran on";
            EXPECT_EQ(Commands(), before) << "the token was asked";
            // A fresh start after the login runs normally, and its output is checked against the
            // public key or the original secret.
            ASSERT_EQ(op.init(), CKR_OK) << "a new start";
            ASSERT_EQ(op.run(), CKR_OK);
            op.checkResult();
        }
    }
}

// Each single-part call: a length query and a short buffer tell the length and keep the
// operation for the retry; every other answer ends it, so the same call then finds no operation.
TEST_F(OperationEndTest, EveryAnswerButALengthEndsTheOperation) {
    // This session AES key serves the encrypt and decrypt rows; the sign and verify rows use the
    // fixture's key pair, m_key and m_pub.
    const CK_OBJECT_HANDLE aes = MakeObject(f, h, SessionAesKey());
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // block is one AES block; part, at 5 bytes, is not a multiple of 16, and ECB without padding
    // refuses it.
    Bytes block(16, 0x5A), part(5, 0x5A), message = hmtest::Str("the message");
    // badSignature has 128 bytes, the length the sign rows are told, so only its value is wrong;
    // shortSignature has 64 bytes, so its length is wrong.
    Bytes out(256), badSignature(128, 0x01), shortSignature(64, 0x01);
    CK_ULONG len = 0;
    // Sets the shared len and hands out its address, so each call's in-out length can still be
    // read after the call when the told length is checked.
    auto lenOf = [&](CK_ULONG n) { len = n; return &len; };
    const auto encryptInit = [&] { return f->C_EncryptInit(h, &ecb, aes); };
    const auto decryptInit = [&] { return f->C_DecryptInit(h, &ecb, aes); };
    const auto digestInit = [&] { return f->C_DigestInit(h, &sha256); };
    const auto signInit = [&] { return f->C_SignInit(h, &sign, m_key); };
    const auto verifyInit = [&] { return f->C_VerifyInit(h, &sign, m_pub); };
    const auto encrypt = [&](const Bytes& in, CK_BYTE* o, CK_ULONG* l) {
        return f->C_Encrypt(h, const_cast<CK_BYTE*>(in.data()), in.size(), o, l);
    };
    const auto decrypt = [&](const Bytes& in, CK_BYTE* o, CK_ULONG* l) {
        return f->C_Decrypt(h, const_cast<CK_BYTE*>(in.data()), in.size(), o, l);
    };
    const auto digest = [&](CK_BYTE* o, CK_ULONG* l) { return f->C_Digest(h, message.data(), message.size(), o, l); };
    const auto signCall = [&](CK_BYTE* o, CK_ULONG* l) { return f->C_Sign(h, message.data(), message.size(), o, l); };
    const auto verify = [&](Bytes& sig) { return f->C_Verify(h, message.data(), message.size(), sig.data(), sig.size()); };
    // Each row starts the operation, makes one call that must answer expected, and then makes a
    // complete call that succeeds only if the first call kept the operation.
    const struct {
        const char* name;
        std::function<CK_RV()> init, call, complete;
        CK_RV expected;
        bool keeps;
        CK_ULONG told = 0;  // the length a kept call tells
    } rows[] = {
        {"C_Encrypt, length query", encryptInit, [&] { return encrypt(block, nullptr, lenOf(0)); },
         [&] { return encrypt(block, out.data(), lenOf(16)); }, CKR_OK, true, 16},
        {"C_Encrypt, short buffer", encryptInit, [&] { return encrypt(block, out.data(), lenOf(8)); },
         [&] { return encrypt(block, out.data(), lenOf(16)); }, CKR_BUFFER_TOO_SMALL, true, 16},
        {"C_Encrypt, part of a block", encryptInit, [&] { return encrypt(part, out.data(), lenOf(16)); },
         [&] { return encrypt(block, out.data(), lenOf(16)); }, CKR_DATA_LEN_RANGE, false},
        {"C_Encrypt, no length", encryptInit, [&] { return encrypt(block, out.data(), nullptr); },
         [&] { return encrypt(block, out.data(), lenOf(16)); }, CKR_ARGUMENTS_BAD, false},
        {"C_Decrypt, part of a block", decryptInit, [&] { return decrypt(part, out.data(), lenOf(16)); },
         [&] { return decrypt(block, out.data(), lenOf(16)); }, CKR_DATA_LEN_RANGE, false},
        {"C_Digest, length query", digestInit, [&] { return digest(nullptr, lenOf(0)); },
         [&] { return digest(out.data(), lenOf(32)); }, CKR_OK, true, 32},
        {"C_Digest, short buffer", digestInit, [&] { return digest(out.data(), lenOf(31)); },
         [&] { return digest(out.data(), lenOf(32)); }, CKR_BUFFER_TOO_SMALL, true, 32},
        {"C_Digest, no length", digestInit, [&] { return digest(out.data(), nullptr); },
         [&] { return digest(out.data(), lenOf(32)); }, CKR_ARGUMENTS_BAD, false},
        {"C_Sign, length query", signInit, [&] { return signCall(nullptr, lenOf(0)); },
         [&] { return signCall(out.data(), lenOf(128)); }, CKR_OK, true, 128},
        {"C_Sign, short buffer", signInit, [&] { return signCall(out.data(), lenOf(127)); },
         [&] { return signCall(out.data(), lenOf(128)); }, CKR_BUFFER_TOO_SMALL, true, 128},
        {"C_Sign, no length", signInit, [&] { return signCall(out.data(), nullptr); },
         [&] { return signCall(out.data(), lenOf(128)); }, CKR_ARGUMENTS_BAD, false},
        {"C_Verify, wrong signature", verifyInit, [&] { return verify(badSignature); },
         [&] { return verify(badSignature); }, CKR_SIGNATURE_INVALID, false},
        {"C_Verify, short signature", verifyInit, [&] { return verify(shortSignature); },
         [&] { return verify(badSignature); }, CKR_SIGNATURE_LEN_RANGE, false},
    };
    // Every row starts fresh: kept rows are finished by their complete call and ended rows by
    // their own call, so no operation stays active to make the next start fail.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.init(), CKR_OK);
        EXPECT_EQ(row.call(), row.expected);
        // For example, in the encrypt short-buffer row 8 bytes are offered, the call answers
        // CKR_BUFFER_TOO_SMALL and sets len to 16, and the complete call with 16 then encrypts the
        // block that is still pending.
        if (row.keeps) {
            EXPECT_EQ(len, row.told) << "the length the caller needs";
            EXPECT_EQ(row.complete(), CKR_OK) << "the operation is kept for the retry";
        } else {
            // For example, in the verify short-signature row the 64 bytes answer
            // CKR_SIGNATURE_LEN_RANGE and end the verification, so even the retry with the right
            // length finds no operation.
            EXPECT_EQ(row.complete(), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED)) << "the operation ran on";
        }
    }
}

using CallCodesTest = hmtest::ModuleTokenTest;

// No signature of the key is at or above its modulus: such values are invalid signatures,
// like any other wrong one, whatever the mechanism and whether the data came in parts.
TEST_F(CallCodesTest, SignatureAtOrAboveTheModulusIsInvalid) {
    // A public read-only session is enough, because the verifier is a session public key created
    // here.
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    // The key is 1024 bits, so its modulus n is 128 bytes, and every value below has that length.
    hmtest::RsaTestKey key(1024);
    const CK_OBJECT_HANDLE verifier = MakeObject(f, h,
                                                 hmtest::AttributeList()
                                                     .Number(CKA_CLASS, CKO_PUBLIC_KEY)
                                                     .Number(CKA_KEY_TYPE, CKK_RSA)
                                                     .Flag(CKA_TOKEN, CK_FALSE)
                                                     .Flag(CKA_VERIFY)
                                                     .Octets(CKA_MODULUS, key.n)
                                                     .Octets(CKA_PUBLIC_EXPONENT, key.e));
    Bytes message = hmtest::Str("the transaction");
    // raw comes from EVP_PKEY_sign over the message itself, the form checked with CKM_RSA_PKCS;
    // hashed is the SHA-256 form for CKM_SHA256_RSA_PKCS.
    const Bytes raw = key.Pkcs1(EVP_PKEY_sign_init, EVP_PKEY_sign, message);
    const Bytes hashed = Sha256Sign(key.pkey.get(), message);
    // Both good signatures have the modulus length, and so do all the bad values, so no case can
    // be refused for its length instead of its value.
    ASSERT_EQ(raw.size(), key.n.size());
    ASSERT_EQ(hashed.size(), key.n.size());
    // The modulus itself and the modulus plus one sit at and just over the bound; all bytes 0xFF
    // is the largest value of that length; zero is in range but is no signature of this message.
    const struct {
        const char* name;
        Bytes value;  // empty: the mechanism's good signature
    } signatures[] = {
        {"the good signature", {}},
        {"the modulus", key.n},
        {"the modulus plus one", PlusOne(key.n)},
        {"all bits set", Bytes(key.n.size(), 0xFF)},
        {"zero", Bytes(key.n.size(), 0x00)},
    };
    // Three ways, each used with all five values for fifteen cases: raw in one call, hashed in one
    // call, and hashed through C_VerifyUpdate and C_VerifyFinal; good refers to raw or hashed,
    // which live for the whole test.
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        bool inParts;
        const Bytes& good;
    } ways[] = {
        {"CKM_RSA_PKCS", CKM_RSA_PKCS, false, raw},
        {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, false, hashed},
        {"CKM_SHA256_RSA_PKCS in parts", CKM_SHA256_RSA_PKCS, true, hashed},
    };
    for (const auto& way : ways) {
        for (const auto& signature : signatures) {
            SCOPED_TRACE(std::string(way.name) + ", " + signature.name);
            // A copy is made because the verify calls take a non-const pointer; an empty value
            // stands for the way's good signature.
            Bytes sig = signature.value.empty() ? way.good : signature.value;
            CK_MECHANISM mechanism = {way.mechanism, nullptr, 0};
            ASSERT_EQ(f->C_VerifyInit(h, &mechanism, verifier), CKR_OK);
            CK_RV rv;
            if (way.inParts) {
                ASSERT_EQ(f->C_VerifyUpdate(h, message.data(), message.size()), CKR_OK);
                rv = f->C_VerifyFinal(h, sig.data(), sig.size());
            } else {
                rv = f->C_Verify(h, message.data(), message.size(), sig.data(), sig.size());
            }
            // Only the good signature verifies; every other value, in range or not, is expected to
            // answer CKR_SIGNATURE_INVALID.
            EXPECT_EQ(rv, signature.value.empty() ? CKR_OK : static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
        }
    }
}

// A public session can make only objects it can use and destroy: a key that is private by its
// default (secret and private keys) asks for the login at creation, by C_CreateObject and by
// C_GenerateKey alike, before the token is asked anything; after the login the same template
// makes a private key.
TEST_F(CallCodesTest, PublicSessionCreatesNoPrivateObject) {
    // The session is read-write but not logged in, so the session allows the creation and only the
    // login rule decides.
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    hmtest::RsaTestKey rsa(1024);
    // The AES template leaves CKA_PRIVATE out, so the object's default decides whether a login is
    // needed; the rows that set the flag append it.
    const auto aes = [](CK_BBOOL onToken) {
        return hmtest::AttributeList()
            .Number(CKA_CLASS, CKO_SECRET_KEY)
            .Number(CKA_KEY_TYPE, CKK_AES)
            .Flag(CKA_TOKEN, onToken)
            .Flag(CKA_ENCRYPT)
            .Text(CKA_LABEL, "aes")
            .Add(CKA_VALUE, "0123456789abcdef", 16);
    };
    const auto rsaPrivate = [&](CK_BBOOL onToken) {
        hmtest::AttributeList list = hmtest::AttributeList()
                                         .Number(CKA_CLASS, CKO_PRIVATE_KEY)
                                         .Number(CKA_KEY_TYPE, CKK_RSA)
                                         .Flag(CKA_TOKEN, onToken)
                                         .Flag(CKA_SIGN)
                                         .Text(CKA_LABEL, "rsa");
        // Adds the test key's private components to the template.
        for (const CK_ATTRIBUTE& part : rsa.Private()) list.Add(part.type, part.pValue, part.ulValueLen);
        return list;
    };
    // This template is for C_GenerateKey: the CKM_AES_KEY_GEN mechanism supplies the class and key
    // type, and CKA_PRIVATE is again left out.
    const auto generated = [](CK_BBOOL onToken) {
        return hmtest::AttributeList().Flag(CKA_TOKEN, onToken).Flag(CKA_ENCRYPT).Text(CKA_LABEL, "gen");
    };
    const auto privateFlag = [](CK_BBOOL value) { return hmtest::AttributeList().Flag(CKA_PRIVATE, value); };
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    const struct {
        const char* name;
        bool generate;  // C_GenerateKey with CKM_AES_KEY_GEN, else C_CreateObject
        hmtest::AttributeList tmpl;
        CK_RV expected;
    } rows[] = {
        {"secret key without CKA_PRIVATE", false, aes(CK_FALSE), CKR_USER_NOT_LOGGED_IN},
        {"token secret key without CKA_PRIVATE", false, aes(CK_TRUE), CKR_USER_NOT_LOGGED_IN},
        {"secret key, CKA_PRIVATE true", false, aes(CK_FALSE).Append(privateFlag(CK_TRUE)), CKR_USER_NOT_LOGGED_IN},
        {"secret key, CKA_PRIVATE false", false, aes(CK_FALSE).Append(privateFlag(CK_FALSE)), CKR_OK},
        {"private key without CKA_PRIVATE", false, rsaPrivate(CK_FALSE), CKR_USER_NOT_LOGGED_IN},
        {"token private key without CKA_PRIVATE", false, rsaPrivate(CK_TRUE), CKR_USER_NOT_LOGGED_IN},
        {"public key without CKA_PRIVATE", false,
         hmtest::AttributeList()
             .Number(CKA_CLASS, CKO_PUBLIC_KEY)
             .Number(CKA_KEY_TYPE, CKK_RSA)
             .Flag(CKA_TOKEN, CK_FALSE)
             .Octets(CKA_MODULUS, rsa.n)
             .Octets(CKA_PUBLIC_EXPONENT, rsa.e),
         CKR_OK},
        {"data object without CKA_PRIVATE", false,
         hmtest::AttributeList().Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, CK_FALSE).Text(CKA_VALUE, "v"), CKR_OK},
        {"generated key without CKA_PRIVATE", true, generated(CK_FALSE), CKR_USER_NOT_LOGGED_IN},
        {"generated token key without CKA_PRIVATE", true, generated(CK_TRUE), CKR_USER_NOT_LOGGED_IN},
        {"generated key, CKA_PRIVATE false", true, generated(CK_FALSE).Append(privateFlag(CK_FALSE)), CKR_OK},
    };
    // Every row that answers CKR_OK makes a session object (CKA_TOKEN false), so the whole table
    // is expected to leave the token's command count unchanged.
    const long before = m_token.Stat("commands");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The template is copied because the row is const and the calls take a non-const template
        // pointer.
        hmtest::AttributeList tmpl = row.tmpl;
        CK_OBJECT_HANDLE object = 0;
        const long start = m_token.Stat("commands");
        const CK_RV rv = row.generate ? f->C_GenerateKey(h, &aesGen, tmpl.data(), tmpl.size(), &object)
                                      : f->C_CreateObject(h, tmpl.data(), tmpl.size(), &object);
        EXPECT_EQ(rv, row.expected);
        // A refused row must be refused before any command reaches the token.
        if (rv != CKR_OK) {
            EXPECT_EQ(m_token.Stat("commands"), start) << "the token was asked";
            continue;
        }
        // What a public session makes, it can read and destroy.
        CK_BBOOL isPrivate = CK_TRUE;
        CK_ATTRIBUTE read = {CKA_PRIVATE, &isPrivate, 1};
        EXPECT_EQ(f->C_GetAttributeValue(h, object, &read, 1), CKR_OK);
        EXPECT_EQ(isPrivate, CK_FALSE);
        EXPECT_EQ(f->C_DestroyObject(h, object), CKR_OK);
    }
    EXPECT_EQ(m_token.Stat("commands"), before) << "nothing of the public session reached the token";
    // Logged in, the defaults make the keys private.
    ASSERT_EQ(hmtest::LoginUser(f, h, hmtest::TestUserPin()), CKR_OK);
    // The same templates without CKA_PRIVATE, used now that the user is logged in, must both make
    // private keys.
    for (bool generate : {false, true}) {
        SCOPED_TRACE(generate ? "C_GenerateKey" : "C_CreateObject");
        hmtest::AttributeList tmpl = generate ? generated(CK_FALSE) : aes(CK_FALSE);
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(generate ? f->C_GenerateKey(h, &aesGen, tmpl.data(), tmpl.size(), &key)
                           : f->C_CreateObject(h, tmpl.data(), tmpl.size(), &key),
                  CKR_OK);
        // Starts as false for the same reason, the other way round.
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE read = {CKA_PRIVATE, &isPrivate, 1};
        EXPECT_EQ(f->C_GetAttributeValue(h, key, &read, 1), CKR_OK);
        EXPECT_EQ(isPrivate, CK_TRUE);
    }
}

// A new PIN outside the token's range could never be entered again: C_SetPIN refuses it before
// the token is asked; one at either end of the range is the token's PIN from then on.
TEST_F(CallCodesTest, NewPinOutsideTheTokensRangeIsRefusedUnsent) {
    // The session is read-write, as C_SetPIN needs.
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(m_slot, &info), CKR_OK);
    // A minimum above zero keeps ulMinPinLen - 1 from wrapping around the unsigned CK_ULONG.
    ASSERT_GT(info.ulMinPinLen, 0u);
    ASSERT_GE(info.ulMaxPinLen, info.ulMinPinLen);
    // The order matters: each accepted PIN stays the token's PIN for the next row, so after the
    // second row the PIN has the minimum length and after the fourth the maximum.
    const struct {
        const char* name;
        CK_ULONG length;
        CK_RV expected;
    } rows[] = {
        {"one below the range", info.ulMinPinLen - 1, CKR_PIN_LEN_RANGE},
        {"the shortest", info.ulMinPinLen, CKR_OK},
        {"one above the range", info.ulMaxPinLen + 1, CKR_PIN_LEN_RANGE},
        {"the longest", info.ulMaxPinLen, CKR_OK},
    };
    std::string pin = hmtest::TestUserPin();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(hmtest::LoginUser(f, h, pin), CKR_OK);
        std::string next(row.length, '0');
        // The PIN is made of the digits 1 to 9, starting at '1' + length % 9 and counting up; for
        // example, length 4 gives "5678" and length 3 gives "456".
        for (size_t i = 0; i < next.size(); ++i) next[i] = char('1' + (i + row.length) % 9);
        const long before = m_token.Stat("commands");
        EXPECT_EQ(f->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size(),
                              reinterpret_cast<CK_UTF8CHAR_PTR>(&next[0]), next.size()),
                  row.expected);
        // A refused new PIN must not have reached the token.
        if (row.expected != CKR_OK) {
            EXPECT_EQ(m_token.Stat("commands"), before) << "the token was asked";
        }
        // The token takes the PIN it holds now, and only that one.
        const std::string held = row.expected == CKR_OK ? next : pin;
        const std::string other = row.expected == CKR_OK ? pin : next;
        // The result is not checked; the session is logged in from the start of the row.
        f->C_Logout(h);
        // Only an other PIN within the range is tried, and there the expected answer is
        // CKR_PIN_INCORRECT.
        if (other.size() >= info.ulMinPinLen && other.size() <= info.ulMaxPinLen) {
            EXPECT_EQ(hmtest::LoginUser(f, h, other), static_cast<CK_RV>(CKR_PIN_INCORRECT));
        }
        ASSERT_EQ(hmtest::LoginUser(f, h, held), CKR_OK);
        ASSERT_EQ(f->C_Logout(h), CKR_OK);
        // Carries the token's current PIN into the next row's login.
        pin = held;
    }
}

}  // namespace
}  // namespace p11codes
