// The signing API against the fake PKCS#11 library: token counts and size queries, two tokens
// signing with their own keys, the certificate lookup, verification, uninitialise, bad input
// and two threads signing at once. CTest runs each test in a process of its own, and the whole
// program once more: every test ends with the library uninitialised and its token contexts
// forgotten, so the next one starts as after SM_initialize in a fresh process.
#include <dlfcn.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/ModuleConfig.h"
#include "smapi/HMBANK.h"
#include "tests/common/CertFactory.h"
#include "tests/common/FakeP11Script.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/smapi/Watchdog.h"

using hmtest::Bytes;
using testcerts::CertSpec;
using testcerts::KeyKind;

namespace {

using Fake = fakep11::Script;

// A certificate and key pair made for a token.
struct Pair {
    Bytes cert;
    Bytes key;
};

Pair MakePair(KeyKind kind, const std::string& cn) {
    CertSpec spec;
    spec.key = kind;
    spec.subject = {{"C", "CN"}, {"O", "Bank"}, {"CN", cn}};
    Pair pair;
    pair.cert = testcerts::MakeCertWithKey(spec, &pair.key);
    return pair;
}

EVP_PKEY* CertKey(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
    X509_free(cert);
    return key;
}

bool RsaVerifies(const Bytes& certDer, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    EVP_PKEY* key = CertKey(certDer);
    const bool ok = key && hmtest::RsaVerify(key, md, msg, sig);
    EVP_PKEY_free(key);
    return ok;
}

class SmApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HOLLOWMERE_MODULE", FAKEP11_PATH, 1);
        void* handle = dlopen(FAKEP11_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        s_fake.Bind(handle);
        ASSERT_NE(s_fake.fakep11_AddKeyPair, nullptr);
    }

    void SetUp() override { s_fake.fakep11_Reset(); }

    void AddPair(CK_SLOT_ID slot, const Pair& pair, const char* container, int encrypt = 1,
                 bool withKey = true) {
        s_fake.fakep11_AddKeyPair(slot, pair.cert.data(), pair.cert.size(), container,
                                  withKey ? pair.key.data() : nullptr, pair.key.size(), encrypt);
    }

    // A present token with the PIN "730518" and one key pair in `container`.
    void AddTokenWith(CK_SLOT_ID slot, const char* label, const Pair& pair, const char* container) {
        s_fake.fakep11_AddToken(slot, label, 0, "730518", 6, 1);
        AddPair(slot, pair, container);
    }

    // Initialises the library and lists the tokens; ctx is forgotten and freed at the end of
    // the test.
    int Start() {
        EXPECT_TRUE(SM_initialize(nullptr));
        count = SM_getTokenCtx(&ctx, 0);
        return count;
    }

    void TearDown() override {
        for (int i = 0; i < count; ++i) SM_freeTokenCtx(&ctx[i]);
        std::free(ctx);
        SM_uninitialize(nullptr);
    }

    Bytes Sign(SM_SLOT_ID* token, const Bytes& msg, int alg, int* result = nullptr) {
        Bytes sig(512);
        int len = static_cast<int>(sig.size());
        const int rc = SM_sign(token, msg.data(), static_cast<int>(msg.size()), alg, sig.data(), &len);
        if (result) *result = rc;
        sig.resize(rc == 1 ? static_cast<size_t>(len) : 0);
        return sig;
    }

    static Fake s_fake;
    SM_SLOT_ID* ctx = nullptr;
    int count = 0;
};

Fake SmApiTest::s_fake;

TEST_F(SmApiTest, CountsContextsAndSizeQueries) {
    const Pair rsa = MakePair(KeyKind::Rsa1024, "Alice"), sm2 = MakePair(KeyKind::Sm2, "Alice");
    s_fake.fakep11_AddToken(3, "Travel Key", 0, "730518", 6, 1);
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 1);
    AddPair(1, sm2, "sm2-cont");
    AddPair(1, rsa, "rsa-cont");
    s_fake.fakep11_AddToken(2, "Absent", 0, "730518", 6, 0);

    ASSERT_TRUE(SM_initialize(nullptr));
    EXPECT_EQ(SM_getTokenNumber(), 2);
    EXPECT_EQ(SM_getTokenCtx(nullptr, 0), 2);  // a count alone, nothing allocated
    ASSERT_EQ(SM_getTokenCtx(&ctx, 0), 2);
    EXPECT_EQ(ctx[0], 1u);
    EXPECT_EQ(ctx[1], 3u);
    CK_TOKEN_INFO* info = SM_name();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info->label), 8), "Bank Key");

    EXPECT_EQ(SM_getTokenCertificateNumber(&ctx[0]), 2);
    EXPECT_EQ(SM_getTokenCertificateNumber(&ctx[1]), 0);

    // Certificate 0 is the RSA one although the SM2 one comes first.
    int len = 0;
    ASSERT_EQ(SM_getTokenActiveCertificate(&ctx[0], nullptr, &len), 1);
    EXPECT_EQ(len, static_cast<int>(rsa.cert.size()));
    Bytes out(len - 1);
    len = static_cast<int>(out.size());
    EXPECT_EQ(SM_getTokenActiveCertificate(&ctx[0], out.data(), &len), -1) << "room is checked";
    EXPECT_EQ(len, static_cast<int>(rsa.cert.size()));
    out.resize(len);
    ASSERT_EQ(SM_getTokenActiveCertificate(&ctx[0], out.data(), &len), 1);
    EXPECT_EQ(out, rsa.cert);

    int sigLen = 0;
    ASSERT_EQ(SM_sign(&ctx[0], out.data(), 3, SM_ALG_SHA1, nullptr, &sigLen), 1);
    EXPECT_EQ(sigLen, 128);
    ASSERT_EQ(SM_setTokenActiveCertificate(&ctx[0], 1), 1);
    ASSERT_EQ(SM_sign(&ctx[0], out.data(), 3, SM_ALG_SM3, nullptr, &sigLen), 1);
    EXPECT_EQ(sigLen, 64);
    ASSERT_EQ(SM_getTokenActiveCertificate(&ctx[0], nullptr, &len), 1);
    EXPECT_EQ(len, static_cast<int>(sm2.cert.size()));

    // Listing again keeps the choice; forgetting the context drops it.
    SM_SLOT_ID* again = nullptr;
    ASSERT_EQ(SM_getTokenCtx(&again, 0), 2);
    std::free(again);
    ASSERT_EQ(SM_getTokenActiveCertificate(&ctx[0], nullptr, &len), 1);
    EXPECT_EQ(len, static_cast<int>(sm2.cert.size()));
    SM_freeTokenCtx(&ctx[0]);
    EXPECT_EQ(SM_setTokenActiveCertificate(&ctx[0], 0), -1);
    EXPECT_EQ(SM_getTokenActiveCertificate(&ctx[0], nullptr, &len), -1);
}

TEST_F(SmApiTest, TwoTokensSignWithTheirOwnKeys) {
    const Pair one = MakePair(KeyKind::Rsa1024, "One"), two = MakePair(KeyKind::Rsa1024, "Two");
    const Pair sm2 = MakePair(KeyKind::Sm2, "Two");
    AddTokenWith(1, "One", one, "c1");
    AddTokenWith(2, "Two", two, "c2");
    AddPair(2, sm2, "c2-sm2");
    ASSERT_EQ(Start(), 2);
    const Bytes msg = hmtest::Str("transfer 100.00 to 6222 0000 1111");

    // Token 2 first, so a session kept from token 1 could not be what signs.
    const Bytes sig2 = Sign(&ctx[1], msg, SM_ALG_SHA1);
    const Bytes sig1 = Sign(&ctx[0], msg, SM_ALG_SHA1);
    const Bytes md5 = Sign(&ctx[1], msg, SM_ALG_MD5);
    EXPECT_TRUE(RsaVerifies(two.cert, EVP_sha1(), msg, sig2));
    EXPECT_TRUE(RsaVerifies(one.cert, EVP_sha1(), msg, sig1));
    EXPECT_FALSE(RsaVerifies(one.cert, EVP_sha1(), msg, sig2));
    EXPECT_TRUE(RsaVerifies(two.cert, EVP_md5(), msg, md5));
    EXPECT_EQ(s_fake.fakep11_SignCount(1), 1u);
    EXPECT_EQ(s_fake.fakep11_SignCount(2), 2u);

    ASSERT_EQ(SM_setTokenActiveCertificate(&ctx[1], 1), 1);
    const Bytes rs = Sign(&ctx[1], msg, SM_ALG_SM3);
    ASSERT_EQ(rs.size(), 64u);
    EVP_PKEY* key = CertKey(sm2.cert);
    EXPECT_TRUE(hmtest::Sm2VerifyMessage(key, msg, rs));
    EVP_PKEY_free(key);

    // Each signature logged in again with the configured value that asks for the PIN.
    unsigned char pin[32];
    const CK_ULONG n = s_fake.fakep11_LastLoginPin(pin, sizeof pin);
    const auto& prompt = GetModuleConfig().loginPromptValue;
    EXPECT_EQ(Bytes(pin, pin + n), Bytes(prompt, prompt + sizeof prompt));
    EXPECT_EQ(s_fake.fakep11_OpenSessionCount(), 2u) << "one session per token, kept";
}

TEST_F(SmApiTest, LookupPassesOverCertificatesWithoutKeys) {
    const Pair orphan = MakePair(KeyKind::Rsa1024, "Orphan"), good = MakePair(KeyKind::Rsa1024, "Good");
    const Pair bare = MakePair(KeyKind::Rsa1024, "Bare");
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 1);
    const unsigned char id = 7;
    s_fake.fakep11_AddCert(1, bare.cert.data(), bare.cert.size(), &id, 1, 1);  // no container
    AddPair(1, orphan, "orphan", -1, false);                                   // no keys
    AddPair(1, good, "good");
    ASSERT_EQ(Start(), 1);
    int len = 0;
    ASSERT_EQ(SM_getTokenActiveCertificate(&ctx[0], nullptr, &len), 1);
    EXPECT_EQ(len, static_cast<int>(good.cert.size()));
    const Bytes msg = hmtest::Str("order 42");
    EXPECT_TRUE(RsaVerifies(good.cert, EVP_sha1(), msg, Sign(&ctx[0], msg, SM_ALG_SHA1)));
    // No SM2 certificate here.
    ASSERT_EQ(SM_setTokenActiveCertificate(&ctx[0], 1), 1);
    EXPECT_EQ(SM_getTokenActiveCertificate(&ctx[0], nullptr, &len), -1);
}

TEST_F(SmApiTest, VerifyAcceptsRefusesAndFindsSignatureKeys) {
    const Pair exchange = MakePair(KeyKind::Rsa1024, "Exchange");
    const Pair signature = MakePair(KeyKind::Rsa1024, "Signature");
    s_fake.fakep11_AddToken(1, "Enc", 0, "730518", 6, 1);
    s_fake.fakep11_AddToken(2, "Sig", 0, "730518", 6, 1);
    AddPair(1, exchange, "ex", 1);
    AddPair(2, signature, "sg", 0);  // its public key does not encrypt
    ASSERT_EQ(Start(), 2);
    const Bytes msg = hmtest::Str("statement 2026-12");
    for (int token = 0; token < 2; ++token) {
        SCOPED_TRACE(token);
        for (int alg : {SM_ALG_SHA1, SM_ALG_MD5}) {
            Bytes sig = Sign(&ctx[token], msg, alg);
            ASSERT_FALSE(sig.empty());
            EXPECT_EQ(SM_verify(&ctx[token], msg.data(), static_cast<int>(msg.size()), alg, sig.data(),
                                static_cast<int>(sig.size())), 1);
            sig[sig.size() / 2] ^= 0x01;
            EXPECT_EQ(SM_verify(&ctx[token], msg.data(), static_cast<int>(msg.size()), alg, sig.data(),
                                static_cast<int>(sig.size())), -1);
        }
    }
    // SM2 is not verified here, and that is known before any session is opened.
    s_fake.fakep11_ClearTrace();
    SM_freeTokenCtx(&ctx[0]);
    SM_freeTokenCtx(&ctx[1]);
    SM_uninitialize(nullptr);
    ASSERT_TRUE(SM_initialize(nullptr));
    SM_SLOT_ID* fresh = nullptr;
    ASSERT_EQ(SM_getTokenCtx(&fresh, 0), 2);
    const Bytes rs(64, 1);
    EXPECT_EQ(SM_verify(&fresh[0], msg.data(), static_cast<int>(msg.size()), SM_ALG_SM3, rs.data(), 64), -1);
    EXPECT_EQ(s_fake.Trace().find("OpenSession"), std::string::npos) << s_fake.Trace();
    std::free(fresh);
}

TEST_F(SmApiTest, UninitializeLogsOutClosesAndFinalizes) {
    const Pair one = MakePair(KeyKind::Rsa1024, "One"), two = MakePair(KeyKind::Rsa1024, "Two");
    AddTokenWith(1, "One", one, "c1");
    AddTokenWith(2, "Two", two, "c2");
    ASSERT_EQ(Start(), 2);
    const Bytes msg = hmtest::Str("pay");
    ASSERT_FALSE(Sign(&ctx[0], msg, SM_ALG_SHA1).empty());
    ASSERT_FALSE(Sign(&ctx[1], msg, SM_ALG_SHA1).empty());
    s_fake.fakep11_ClearTrace();
    SM_uninitialize(nullptr);
    EXPECT_EQ(s_fake.Trace(), "Logout(1) CloseSession(1) Logout(2) CloseSession(2) Finalize ");
    EXPECT_EQ(s_fake.fakep11_IsInitialized(), 0);
    int rc = 0;
    Sign(&ctx[0], msg, SM_ALG_SHA1, &rc);
    EXPECT_EQ(rc, -1) << "not initialised";

    // A second start initialises again and opens new sessions.
    ASSERT_TRUE(SM_initialize(nullptr));
    EXPECT_EQ(s_fake.fakep11_IsInitialized(), 1);
    EXPECT_TRUE(RsaVerifies(two.cert, EVP_sha1(), msg, Sign(&ctx[1], msg, SM_ALG_SHA1)));
}

TEST_F(SmApiTest, ReplugOpensANewSession) {
    const Pair one = MakePair(KeyKind::Rsa1024, "One");
    AddTokenWith(1, "One", one, "c1");
    ASSERT_EQ(Start(), 1);
    const Bytes msg = hmtest::Str("pay");
    ASSERT_FALSE(Sign(&ctx[0], msg, SM_ALG_SHA1).empty());
    s_fake.fakep11_Remove(1);
    s_fake.fakep11_Insert(1);
    // The call that meets the closed session fails and lets it go; the next one signs.
    Sign(&ctx[0], msg, SM_ALG_SHA1);
    EXPECT_TRUE(RsaVerifies(one.cert, EVP_sha1(), msg, Sign(&ctx[0], msg, SM_ALG_SHA1)));
    EXPECT_EQ(s_fake.fakep11_OpenSessionCount(), 1u);
}

TEST_F(SmApiTest, BadInputGivesFailureCodes) {
    EXPECT_EQ(SM_getTokenNumber(), 0) << "not initialised";
    EXPECT_EQ(SM_getTokenCtx(nullptr, 0), 0);
    EXPECT_EQ(SM_name(), nullptr);
    const Pair one = MakePair(KeyKind::Rsa1024, "One");
    AddTokenWith(1, "One", one, "c1");
    ASSERT_EQ(Start(), 1);
    SM_SLOT_ID unknown = 77;
    const Bytes msg = hmtest::Str("x");
    Bytes sig(128);
    int len = 128;
    struct Case {
        const char* what;
        SM_SLOT_ID* token;
        const unsigned char* data;
        int dataLen;
        int alg;
        int* sigLen;
    };
    const Case cases[] = {
        {"null context", nullptr, msg.data(), 1, SM_ALG_SHA1, &len},
        {"unknown context", &unknown, msg.data(), 1, SM_ALG_SHA1, &len},
        {"unknown algorithm", ctx, msg.data(), 1, 5, &len},
        {"negative length", ctx, msg.data(), -1, SM_ALG_SHA1, &len},
        {"null data", ctx, nullptr, 1, SM_ALG_SHA1, &len},
        {"null length", ctx, msg.data(), 1, SM_ALG_SHA1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SM_sign(c.token, c.data, c.dataLen, c.alg, sig.data(), c.sigLen), -1) << c.what;
        if (c.sigLen) {
            EXPECT_EQ(SM_verify(c.token, c.data, c.dataLen, c.alg, sig.data(), 128), -1) << c.what;
        }
    }
    len = 127;
    EXPECT_EQ(SM_sign(ctx, msg.data(), 1, SM_ALG_SHA1, sig.data(), &len), -1) << "room is checked";
    EXPECT_EQ(len, 128);
    EXPECT_EQ(s_fake.fakep11_SignCount(1), 0u);
    EXPECT_EQ(SM_getTokenCertificateNumber(nullptr), -1);
    EXPECT_EQ(SM_getTokenActiveCertificate(ctx, nullptr, nullptr), -1);
    SM_freeTokenCtx(nullptr);
}

// Lengths from the token that make no signature or certificate, and a negative room: -1, and
// neither the caller's buffer nor its length is written. Nothing goes to standard error.
TEST_F(SmApiTest, BadLengthsWriteNothing) {
    const Pair rsa = MakePair(KeyKind::Rsa1024, "One");
    AddTokenWith(1, "One", rsa, "c1");
    ASSERT_EQ(Start(), 1);
    const Bytes msg = hmtest::Str("pay 10");
    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;  // scripted length of this attribute; 0: none
        CK_ULONG length;
        int alg;
        int room;        // the caller's *sigLen
        bool buffer;     // a signature buffer, else a size query
    };
    const Case cases[] = {
        {"negative room", 0, 0, SM_ALG_SHA1, -1, true},
        {"empty modulus, negative room", CKA_MODULUS, 0, SM_ALG_SM3, -1, true},
        {"empty modulus, size query", CKA_MODULUS, 0, SM_ALG_SM3, 7, false},
        {"empty modulus, RSA", CKA_MODULUS, 0, SM_ALG_SHA1, 128, true},
        {"modulus beyond an int", CKA_MODULUS, 0x80000000UL, SM_ALG_SHA1, 128, true},
        {"modulus beyond an int, size query", CKA_MODULUS, 0x80000000UL, SM_ALG_SHA1, 7, false},
        {"modulus that wraps to 128", CKA_MODULUS, 0x100000080UL, SM_ALG_SHA1, 128, true},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.type != 0) s_fake.fakep11_SetAttributeLength(c.type, c.length);
        Bytes sig(256, 0xA5);
        int len = c.room;
        EXPECT_EQ(SM_sign(ctx, msg.data(), static_cast<int>(msg.size()), c.alg,
                          c.buffer ? sig.data() : nullptr, &len),
                  -1);
        EXPECT_EQ(len, c.room);
        EXPECT_EQ(sig, Bytes(256, 0xA5));
    }
    EXPECT_EQ(s_fake.fakep11_SignCount(1), 0u);
    Bytes sig(128, 1);
    EXPECT_EQ(SM_verify(ctx, msg.data(), static_cast<int>(msg.size()), SM_ALG_SHA1, sig.data(),
                        static_cast<int>(sig.size())),
              -1);

    // An empty certificate.
    s_fake.fakep11_SetAttributeLength(CKA_VALUE, 0);
    Bytes out(64, 0xA5);
    for (bool query : {true, false}) {
        int len = 64;
        EXPECT_EQ(SM_getTokenActiveCertificate(ctx, query ? nullptr : out.data(), &len), -1);
        EXPECT_EQ(len, 64) << query;
    }
    EXPECT_EQ(out, Bytes(64, 0xA5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A public key whose modulus reads shorter than the signature its private key makes: the
// caller's room of the announced length is too small for the token, which keeps its sign
// operation open. The call fails with the length needed, and the token's next signature
// still works.
TEST_F(SmApiTest, SignatureLongerThanAnnouncedLeavesNoOperationOpen) {
    const Pair rsa = MakePair(KeyKind::Rsa1024, "One");
    AddTokenWith(1, "One", rsa, "c1");
    ASSERT_EQ(Start(), 1);
    s_fake.fakep11_SetAttributeLength(CKA_MODULUS, 64);
    const Bytes msg = hmtest::Str("pay 10");
    int len = 0;
    ASSERT_EQ(SM_sign(ctx, msg.data(), static_cast<int>(msg.size()), SM_ALG_SHA1, nullptr, &len), 1);
    ASSERT_EQ(len, 64);
    Bytes sig(64, 0xA5);
    EXPECT_EQ(SM_sign(ctx, msg.data(), static_cast<int>(msg.size()), SM_ALG_SHA1, sig.data(), &len), -1);
    EXPECT_EQ(len, 128) << "the length the token needs";
    EXPECT_EQ(sig, Bytes(64, 0xA5));
    EXPECT_TRUE(RsaVerifies(rsa.cert, EVP_sha1(), msg, Sign(ctx, msg, SM_ALG_SHA1)));
}

TEST_F(SmApiTest, TwoThreadsSignAtOnce) {
    const Pair one = MakePair(KeyKind::Rsa1024, "One"), two = MakePair(KeyKind::Rsa1024, "Two");
    AddTokenWith(1, "One", one, "c1");
    AddTokenWith(2, "Two", two, "c2");
    ASSERT_EQ(Start(), 2);
    s_fake.fakep11_SetSignDelay(2000);  // a sign operation stays open 2 ms
    constexpr int kRounds = 40;
    int failures[2] = {0, 0};
    auto worker = [&](int index) {
        const Bytes msg = hmtest::Str("thread " + std::to_string(index));
        for (int i = 0; i < kRounds; ++i) {
            // Both threads sign on token 1 (one shared session), thread 1 also on token 2.
            int rc = 0;
            Sign(&ctx[0], msg, SM_ALG_SHA1, &rc);
            if (rc != 1) ++failures[index];
            if (index == 1) {
                Sign(&ctx[1], msg, SM_ALG_MD5, &rc);
                if (rc != 1) ++failures[index];
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(s_fake.fakep11_SignCount(1), 2u * kRounds);
    EXPECT_EQ(s_fake.fakep11_SignCount(2), 1u * kRounds);
}

// The module runs the host's event loop inside C_Login while its PIN dialog is up, holding the
// token's slot; a call made from there while another thread holds the token's session lock,
// waiting for that slot, fails at once instead of waiting for the other thread.
TEST_F(SmApiTest, CallFromInsideThePinDialogDoesNotWaitForATokenLock) {
    smapitest::Watchdog dog("a call from inside the PIN dialog");
    AddTokenWith(1, "One", MakePair(KeyKind::Rsa1024, "One"), "c1");
    ASSERT_EQ(Start(), 1);
    struct InDialog {
        SM_SLOT_ID* token;
        Fake* fake;
        std::thread other;
        int otherCount = 0;
        int nestedCount = 0;
    } dialog{ctx, &s_fake, {}, 0, 0};
    s_fake.fakep11_SetDialog(
        [](void* arg) {
            auto* d = static_cast<InDialog*>(arg);
            d->other = std::thread([d] { d->otherCount = SM_getTokenCertificateNumber(d->token); });
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (d->fake->fakep11_SlotWaiters() == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            d->nestedCount = SM_getTokenCertificateNumber(d->token);
        },
        &dialog);
    int signResult = 0;
    Sign(ctx, hmtest::Str("pay 5.00"), SM_ALG_SHA1, &signResult);
    dialog.other.join();
    EXPECT_EQ(dialog.nestedCount, -1);
    EXPECT_EQ(dialog.otherCount, 1);
    EXPECT_EQ(signResult, 1);
}

TEST(SmApiExports, OnlyTheSmFunctionsAreExported) {
    void* handle = dlopen(HMBANK_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    for (const char* name : {"SM_initialize", "SM_uninitialize", "SM_name", "SM_getTokenNumber",
                             "SM_getTokenCtx", "SM_freeTokenCtx", "SM_getTokenCertificateNumber",
                             "SM_setTokenActiveCertificate", "SM_getTokenActiveCertificate",
                             "SM_sign", "SM_verify"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    for (const char* name : {"pFun", "m_pFun", "m_hSession", "slotListMap", "hasLoadLib",
                             "_ZN6hmbank8CSmState8InstanceEv", "_ZN2hm12ModuleLoader4LoadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"})
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;
    dlclose(handle);
}

}  // namespace
