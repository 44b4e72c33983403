// Signing and verification through a session: SM2 with the signer's own public key, the
// transaction path, empty multi-part input, raw RSA, software verification, and a session
// closed while another thread signs on it.
#include <openssl/core_names.h>

#include <thread>

#include "SessionFixture.h"
#include "crypto/DigestInfo.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/OpenSslCheck.h"

namespace {

Bytes Sm2Point(EVP_PKEY* key) {
    Bytes point(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    point.resize(len);
    return point;
}

}  // namespace

class SignSessionTest : public SessionTest {
protected:
    SignSessionTest() {
        SetLoginState(CSlot::LOGIN_USER);
        token.SetHwMechanisms({CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN});
    }

    CK_OBJECT_HANDLE AddRsaTokenKey(const RsaKeyPair& rsa, CK_BYTE index) {
        return AddTokenKey<CP11Obj_RSAPrvKey>(
            index, {{CKA_MODULUS, const_cast<CK_BYTE*>(rsa.n.data()), CK_ULONG(rsa.n.size())},
                    {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(rsa.e.data()),
                     CK_ULONG(rsa.e.size())}});
    }

    CK_KEY_TYPE m_sm2 = CKK_SM2;
};

// Z comes from the signer's own public key, found by key index, else by CKA_ID; a first SM2
// public key of another pair stands before it in the slot. Keys without an index never pair
// by it.
TEST_F(SignSessionTest, Sm2SignsWithTheSignersOwnPublicKey) {
    Pkey a(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Pkey b(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Bytes pointA = Sm2Point(a.get()), pointB = Sm2Point(b.get());
    constexpr CK_BYTE kNone = CP11AsymKeyObj::kNoKeyIndex;
    auto pub = [&](Bytes& point, const char* id) {
        return Template{{CKA_KEY_TYPE, &m_sm2, sizeof(m_sm2)},
                        {CKA_MODULUS, point.data(), CK_ULONG(point.size())},
                        {CKA_ID, (void*)id, 1}};
    };
    struct Case {
        const char* name;
        CK_BYTE pubIndexB;  // B's public key object: same index as the private key, or not
        CK_BYTE pubIndexA = 1;
        CK_BYTE prvIndexB = 2;
    } cases[] = {{"by key index", 2}, {"by CKA_ID", 6}, {"none with an index", kNone, kNone, kNone}};
    const Bytes msg = {'p', 'a', 'y', ' ', '1', '0', '0'};
    CK_MECHANISM mech = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        token.sm2Keys = {{c.prvIndexB, b.get()}};
        const CK_OBJECT_HANDLE pubA = AddTokenKey<CP11Obj_RSAPubKey>(c.pubIndexA, pub(pointA, "a"));
        const CK_OBJECT_HANDLE pubB = AddTokenKey<CP11Obj_RSAPubKey>(c.pubIndexB, pub(pointB, "b"));
        const CK_OBJECT_HANDLE prvB = AddTokenKey<CP11Obj_RSAPrvKey>(
            c.prvIndexB, {{CKA_KEY_TYPE, &m_sm2, sizeof(m_sm2)}, {CKA_ID, (void*)"b", 1}});
        ASSERT_EQ(session->SignInit(*slot(), &mech, prvB), CKR_OK);
        Bytes sig;
        ASSERT_EQ(CallForBytes([&](CK_BYTE* o, CK_ULONG* l) {
                      return session->Sign(*slot(), msg.data(), msg.size(), o, l, true);
                  },
                  &sig),
                  CKR_OK);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(hmtest::Sm2VerifyMessage(b.get(), msg, sig));
        EXPECT_FALSE(hmtest::Sm2VerifyMessage(a.get(), msg, sig));
        for (CK_OBJECT_HANDLE h : {pubA, pubB, prvB}) Destroy(h);
    }
    // Without a public key object of its own the signer signs with the point it keeps (a lone
    // key), never with another pair's Z: not the first SM2 public key, and not one that shares
    // its CKA_ID (the exchange pair after an import) while the signer's point says otherwise. A
    // signer that keeps no point and has no pair cannot sign, and says so.
    struct Lone {
        const char* name;
        const char* otherId;
        bool signerKnowsPoint;
        CK_RV expected;
    } lone[] = {{"only another pair", "a", false, CKR_KEY_FUNCTION_NOT_PERMITTED},
                {"same id, other point", "b", true, CKR_OK},
                {"alone with its point", "a", true, CKR_OK}};
    token.sm2Keys = {{2, b.get()}};
    for (const Lone& c : lone) {
        SCOPED_TRACE(c.name);
        const CK_OBJECT_HANDLE pubA = AddTokenKey<CP11Obj_RSAPubKey>(1, pub(pointA, c.otherId));
        Template prv = {{CKA_KEY_TYPE, &m_sm2, sizeof(m_sm2)}, {CKA_ID, (void*)"b", 1}};
        if (c.signerKnowsPoint) prv.push_back({CKA_MODULUS, pointB.data(), CK_ULONG(pointB.size())});
        const CK_OBJECT_HANDLE prvB = AddTokenKey<CP11Obj_RSAPrvKey>(2, prv);
        Bytes sig;
        ASSERT_EQ(session->SignInit(*slot(), &mech, prvB), CKR_OK);
        EXPECT_EQ(CallForBytes([&](CK_BYTE* o, CK_ULONG* l) {
                      return session->Sign(*slot(), msg.data(), msg.size(), o, l, true);
                  },
                  &sig),
                  c.expected);
        if (c.expected == CKR_OK) {
            EXPECT_TRUE(hmtest::Sm2VerifyMessage(b.get(), msg, sig));
            EXPECT_FALSE(hmtest::Sm2VerifyMessage(a.get(), msg, sig));
        }
        for (CK_OBJECT_HANDLE h : {pubA, prvB}) Destroy(h);
    }
}

TEST_F(SignSessionTest, Sm2RoadNeedsAnSm2PrivateKey) {
    RsaKeyPair rsa(1024);
    CK_MECHANISM sm2 = {CKM_SM2_SIGN_VERIFY, nullptr, 0};
    EXPECT_EQ(session->SignInit(*slot(), &sm2, AddRsaTokenKey(rsa, 1)), CKR_KEY_HANDLE_INVALID);
    Bytes point(65, 4);
    const CK_OBJECT_HANDLE privatePub = AddTokenKey<CP11Obj_RSAPubKey>(
        3, {{CKA_KEY_TYPE, &m_sm2, sizeof(m_sm2)},
            {CKA_MODULUS, point.data(), 65},
            {CKA_PRIVATE, &g_true, 1}});
    EXPECT_EQ(session->SignInit(*slot(), &sm2, privatePub), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(session->GetOperationFlags(), 0u);
}

TEST_F(SignSessionTest, MultiPartSigningOnTheToken) {
    RsaKeyPair rsa(1024);
    const CK_OBJECT_HANDLE key = AddRsaTokenKey(rsa, 2);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG len = 128;

    // No update: the digest of empty data, as a bare hash.
    ASSERT_EQ(session->SignInit(*slot(), &mech, key), CKR_OK);
    ASSERT_EQ(session->SignFinal(*slot(), sig.data(), &len), CKR_OK);
    ASSERT_EQ(token.signCalls.size(), 1u);
    Bytes empty(32);
    MbedDigest::Hash(MbedHashKind::SHA256, nullptr, 0, empty.data());
    EXPECT_EQ(token.signCalls[0].data, empty);
    EXPECT_FALSE(token.signCalls[0].wholeMessage);

    // Transaction XML: every part goes to the token as one whole message.
    const std::string xml1 = "<?xml version=\"1.0\"?><SignData>", xml2 = "<amt>5</amt></SignData>";
    ASSERT_EQ(session->SignInit(*slot(), &mech, key), CKR_OK);
    ASSERT_EQ(session->SignUpdate(*slot(), (const CK_BYTE*)xml1.data(), xml1.size()), CKR_OK);
    ASSERT_EQ(session->SignUpdate(*slot(), (const CK_BYTE*)xml2.data(), xml2.size()), CKR_OK);
    len = 128;
    ASSERT_EQ(session->SignFinal(*slot(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(std::string(token.signCalls[1].data.begin(), token.signCalls[1].data.end()),
              xml1 + xml2);
    EXPECT_TRUE(token.signCalls[1].wholeMessage);

    // Under CKM_RSA_PKCS there is no multi-part signing.
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(session->SignInit(*slot(), &raw, key), CKR_OK);
    EXPECT_EQ(session->SignUpdate(*slot(), (const CK_BYTE*)"abc", 3), CKR_MECHANISM_INVALID);
    EXPECT_EQ(session->SignFinal(*slot(), sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

// A transaction the token refuses to sign unseen reaches the caller as invalid data, in one
// part or several, and ends the operation; a lost exchange stays a device error (the caller may
// sign again; nothing was signed behind its back); any other token failure is a general error.
TEST_F(SignSessionTest, TransactionRefusedByTheTokenIsInvalidData) {
    RsaKeyPair rsa(1024);
    const CK_OBJECT_HANDLE key = AddRsaTokenKey(rsa, 2);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const std::string xml = "<?xml version=\"1.0\"?><SignData></SignData>";
    const auto* bytes = reinterpret_cast<const CK_BYTE*>(xml.data());
    for (const CK_RV tokenResult : {CKR_DATA_INVALID, CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED}) {
        SCOPED_TRACE(tokenResult);
        const CK_RV expected =
            tokenResult == CKR_FUNCTION_FAILED ? CKR_GENERAL_ERROR : tokenResult;
        token.signResult = tokenResult;
        Bytes sig(128);
        CK_ULONG len = 128;
        ASSERT_EQ(session->SignInit(*slot(), &mech, key), CKR_OK);
        EXPECT_EQ(session->Sign(*slot(), bytes, xml.size(), sig.data(), &len, true), expected);
        EXPECT_EQ(session->GetOperationFlags(), 0u);
        ASSERT_EQ(session->SignInit(*slot(), &mech, key), CKR_OK);
        ASSERT_EQ(session->SignUpdate(*slot(), bytes, xml.size()), CKR_OK);
        len = 128;
        EXPECT_EQ(session->SignFinal(*slot(), sig.data(), &len), expected);
        EXPECT_EQ(session->GetOperationFlags(), 0u);
    }
    token.signResult = CKR_OK;
}

// The frame hands its locked slot down: a session that cannot find its slot by itself (no slot
// list) signs, in every form, on the slot it is given; a slot that is not its own counts as none.
TEST_F(SignSessionTest, SignsOnTheSlotTheCallerHolds) {
    RsaKeyPair rsa(1024);
    const CK_OBJECT_HANDLE key = AddRsaTokenKey(rsa, 2);
    CSession blind(kSlot, nullptr);
    CSlot other(kSlot + 1);
    CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG len = 128;
    EXPECT_EQ(blind.SignInit(other, &sha, key), CKR_SESSION_HANDLE_INVALID);

    ASSERT_EQ(blind.SignInit(*slot(), &sha, key), CKR_OK);
    EXPECT_EQ(blind.Sign(other, (const CK_BYTE*)"abc", 3, sig.data(), &len, true),
              CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(blind.SignInit(*slot(), &sha, key), CKR_OK);
    EXPECT_EQ(blind.Sign(*slot(), (const CK_BYTE*)"abc", 3, sig.data(), &len, true), CKR_OK);
    ASSERT_EQ(blind.SignInit(*slot(), &sha, key), CKR_OK);
    EXPECT_EQ(blind.SignUpdate(*slot(), (const CK_BYTE*)"abc", 3), CKR_OK);
    len = 128;
    EXPECT_EQ(blind.SignFinal(*slot(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(blind.SignRecoverInit(*slot(), &raw, key), CKR_OK);
    EXPECT_EQ(blind.SignRecoverInit(other, &raw, key), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(token.signCalls.size(), 2u);
}

TEST_F(SignSessionTest, RawRsaSignAsWithRecovery) {
    RsaKeyPair rsa(1024);
    Template prv = rsa.Private();
    prv.push_back({CKA_TOKEN, &g_false, 1});
    const CK_OBJECT_HANDLE key = Add<CP11Obj_RSAPrvKey>(prv);
    token.SetHwMechanisms({});
    CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
    const Bytes data = {1, 2, 3, 4};
    ASSERT_EQ(session->SignInit(*slot(), &x509, key), CKR_OK);
    Bytes sig;
    ASSERT_EQ(CallForBytes([&](CK_BYTE* o, CK_ULONG* l) {
                  return session->Sign(*slot(), data.data(), data.size(), o, l, true);
              },
              &sig),
              CKR_OK);
    ASSERT_EQ(sig.size(), 128u);
    Bytes block(128, 0);
    std::copy(data.begin(), data.end(), block.end() - 4);
    EXPECT_EQ(rsa.Pkcs1(EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, sig,
                        RSA_NO_PADDING),
              block);
}

TEST_F(SignSessionTest, SoftwareVerification) {
    RsaKeyPair rsa(2048);
    Template pubTmpl = rsa.Public();
    pubTmpl.push_back({CKA_TOKEN, &g_false, 1});
    const CK_OBJECT_HANDLE pub = Add<CP11Obj_RSAPubKey>(pubTmpl);
    const Bytes msg(300, 'x');
    const Bytes sig = rsa.SignSha256(msg);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(session->VerifyInit(*slot(), &mech, pub), CKR_OK);
    EXPECT_EQ(session->Verify(*slot(), msg.data(), msg.size(), sig.data(), sig.size()), CKR_OK);
    for (size_t cut : {size_t(0), size_t(64), size_t(299)}) {
        ASSERT_EQ(session->VerifyInit(*slot(), &mech, pub), CKR_OK);
        ASSERT_EQ(session->VerifyUpdate(*slot(), msg.data(), cut), CKR_OK);
        ASSERT_EQ(session->VerifyUpdate(*slot(), msg.data() + cut, msg.size() - cut), CKR_OK);
        EXPECT_EQ(session->VerifyFinal(*slot(), sig.data(), sig.size()), CKR_OK) << cut;
    }
    Bytes bad = sig;
    bad[10] ^= 1;
    ASSERT_EQ(session->VerifyInit(*slot(), &mech, pub), CKR_OK);
    EXPECT_EQ(session->Verify(*slot(), msg.data(), msg.size(), bad.data(), bad.size()),
              CKR_SIGNATURE_INVALID);
    ASSERT_EQ(session->VerifyInit(*slot(), &mech, pub), CKR_OK);
    EXPECT_EQ(session->Verify(*slot(), msg.data(), msg.size(), sig.data(), 255),
              CKR_SIGNATURE_LEN_RANGE);
    // No update: the signature of empty data.
    const Bytes emptySig = rsa.SignSha256({});
    ASSERT_EQ(session->VerifyInit(*slot(), &mech, pub), CKR_OK);
    EXPECT_EQ(session->VerifyFinal(*slot(), emptySig.data(), emptySig.size()), CKR_OK);
    CK_MECHANISM sm2 = {CKM_SM2_SIGN_VERIFY, nullptr, 0};
    EXPECT_EQ(session->VerifyInit(*slot(), &sm2, pub), CKR_MECHANISM_INVALID);
}

// One thread signs while the token waits for the user's button; another closes the session.
// The signing call finishes on its own reference, and the record is freed only after it.
TEST_F(SignSessionTest, CloseDuringABlockedSign) {
    RsaKeyPair rsa(1024);
    const CK_OBJECT_HANDLE key = AddRsaTokenKey(rsa, 2);
    CK_SESSION_HANDLE h;
    auto signing = Open(CKF_SERIAL_SESSION, &h);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(signing->SignInit(*slot(), &mech, key), CKR_OK);
    std::weak_ptr<CP11Session> watch = signing;
    signing.reset();

    token.HoldSigners();
    CK_RV signResult = CKR_GENERAL_ERROR;
    std::thread signer([&] {
        std::shared_ptr<CP11Session> s = manager.GetSession(h);
        // As the PKCS#11 body does: the call runs under the slot lock (when the slot has one;
        // this test slot was never initialised with a process mutex).
        const bool locked = slot()->Lock() == CKR_OK;
        const Bytes msg = {'m'};
        Bytes sig(128);
        CK_ULONG len = 128;
        signResult = s->Sign(*slot(), msg.data(), 1, sig.data(), &len, true);
        if (locked) slot()->Unlock();
    });
    ASSERT_TRUE(token.WaitForSigner()) << "the signer never reached the token";
    EXPECT_EQ(manager.CloseSession(h), CKR_OK);
    EXPECT_EQ(manager.GetSession(h), nullptr);
    EXPECT_FALSE(watch.expired());  // still in use by the signer
    token.ReleaseSigners();
    signer.join();
    EXPECT_EQ(signResult, CKR_OK);
    EXPECT_TRUE(watch.expired());
}
