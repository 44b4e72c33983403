// Two processes of one user that share nothing but the token and the home folder: this test's
// process (A) and a KeyPeer (B) in an IPC namespace of its own, so each has its own slot lock,
// token lock and mirrors, and neither hears of what the other changes. The token is then the
// only arbiter: B's handle of a key that A destroyed and replaced in the same key slot never
// makes the token use A's new key, and B's objects follow the token after it learned so. A
// claim of the token's interface by a process outside A's shared state is waited for however
// long it lasts, and A's objects follow the token after it. The token's own counts say which
// key slot each command reached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/AttributeList.h"
#include "tests/common/ModuleTokenTest.h"
#include "tests/common/ObjectAttributes.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/common/WaitUntil.h"
#include "tests/p11clients/KeyPeerProcess.h"

namespace {

using hmtest::Bytes;

std::string Hex(CK_ULONG value) {
    std::ostringstream out;
    out << std::hex << std::uppercase << value;
    return out.str();
}

std::string Rv(CK_RV rv) { return "rv " + Hex(rv); }

class SeparateStateKeysTest : public hmtest::ModuleUserTest {
protected:
    void SetUp() override {
        std::string why;
        m_ownIpc = hmtest::OwnIpcNamespace(&why);
        if (m_ownIpc.empty()) GTEST_SKIP() << why;
        ModuleUserTest::SetUp();
    }

    // A signature of the message with the token key, SHA-256 RSA (1024 bits) or by `type`; its
    // result code.
    CK_RV SignSha256(CK_OBJECT_HANDLE prv, const Bytes& message) {
        return SignWith(CKM_SHA256_RSA_PKCS, prv, message);
    }
    CK_RV SignWith(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE prv, const Bytes& message) {
        CK_MECHANISM mech = {type, nullptr, 0};
        Bytes signature(128);
        CK_ULONG length = signature.size();
        CK_RV rv = f->C_SignInit(m_session, &mech, prv);
        if (rv == CKR_OK)
            rv = f->C_Sign(m_session, const_cast<CK_BYTE*>(message.data()), message.size(),
                           signature.data(), &length);
        return rv;
    }

    // A peer outside this process's shared state.
    std::unique_ptr<hmtest::KeyPeer> StartOutsider() { return hmtest::StartKeyPeer(m_ownIpc); }

    Bytes Attr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        return hmtest::AttrValue(f, m_session, object, type);
    }
    std::string KeyId(CK_OBJECT_HANDLE key) { return hmtest::KeyIdOf(f, m_session, key); }
    CK_ULONG CountLabelled(const std::string& label) {
        return hmtest::CountLabelled(f, m_session, label);
    }
    // What this process's module makes of data with a public key: a ciphertext.
    Bytes Encrypt(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE pub, const Bytes& plain) {
        CK_MECHANISM mechanism = {mech, nullptr, 0};
        Bytes cipher(plain.size() + 512);
        CK_ULONG length = cipher.size();
        if (f->C_EncryptInit(m_session, &mechanism, pub) != CKR_OK ||
            f->C_Encrypt(m_session, const_cast<CK_BYTE*>(plain.data()), plain.size(),
                         cipher.data(), &length) != CKR_OK) {
            return {};
        }
        cipher.resize(length);
        return cipher;
    }

    std::vector<std::string> m_ownIpc;
};

// ---- a key slot that another shared state filled again

enum class Use { RsaSign, RsaSignMultiPart, RsaDecrypt, Sm2Sign, Sm2Decrypt, Sm2Encrypt };

struct KeyRow {
    const char* name;
    Use use;
};

void PrintTo(const KeyRow& row, std::ostream* out) { *out << row.name; }

class ReplacedKeyTest : public SeparateStateKeysTest,
                        public ::testing::WithParamInterface<KeyRow> {
protected:
    Use U() const { return GetParam().use; }
    bool Sm2() const { return U() == Use::Sm2Sign || U() == Use::Sm2Decrypt || U() == Use::Sm2Encrypt; }
    void Generate(const char* label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        if (!Sm2()) {
            ASSERT_EQ(hmtest::RsaKeyPairRequest(label, 1024).Generate(f, m_session, pub, prv),
                      CKR_OK);
            return;
        }
        ASSERT_EQ(hmtest::GenerateSm2Pair(f, m_session, label, pub, prv), CKR_OK);
    }
    const char* KeyClass() const { return U() == Use::Sm2Encrypt ? "pub" : "prv"; }
    const char* UseKind() const {
        switch (U()) {
            case Use::RsaDecrypt:
                return "decipher";
            case Use::Sm2Decrypt:
                return "sm2-decipher";
            case Use::Sm2Encrypt:
                return "sm2-encipher";
            default:
                return "sign";
        }
    }
    std::string Start(CK_OBJECT_HANDLE key) const {
        switch (U()) {
            case Use::RsaDecrypt:
                return "decinit " + Hex(CKM_RSA_PKCS) + " " + Hex(key);
            case Use::Sm2Decrypt:
                return "decinit " + Hex(CKM_SM2_CRYPT) + " " + Hex(key);
            case Use::Sm2Encrypt:
                return "encinit " + Hex(CKM_SM2_CRYPT) + " " + Hex(key);
            case Use::Sm2Sign:
                return "signinit " + Hex(CKM_SM2_SM3_SIGN_VERIFY) + " " + Hex(key);
            default:
                return "signinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(key);
        }
    }
    // The step that sends the key index; a decryption gets input made with k2's public key.
    std::string Step(const Bytes& message, CK_OBJECT_HANDLE pub2) {
        switch (U()) {
            case Use::RsaDecrypt:
                return "decrypt " + hmtest::ToHex(Encrypt(CKM_RSA_PKCS, pub2, message));
            case Use::Sm2Decrypt:
                return "decrypt " + hmtest::ToHex(Encrypt(CKM_SM2_CRYPT, pub2, message));
            case Use::Sm2Encrypt:
                return "encrypt " + hmtest::ToHex(message);
            case Use::RsaSignMultiPart:
                return "signfinal";
            default:
                return "sign " + hmtest::ToHex(message);
        }
    }
    // B's result was made with k2: a signature verifies, a plaintext is the message, a
    // ciphertext decrypts.
    bool MadeWith(CK_OBJECT_HANDLE pub2, CK_OBJECT_HANDLE prv2, const Bytes& message,
                  const Bytes& result) {
        switch (U()) {
            case Use::RsaDecrypt:
            case Use::Sm2Decrypt:
                return result == message;
            case Use::Sm2Encrypt: {
                CK_MECHANISM mech = {CKM_SM2_CRYPT, nullptr, 0};
                Bytes plain(result.size());
                CK_ULONG length = plain.size();
                if (f->C_DecryptInit(m_session, &mech, prv2) != CKR_OK ||
                    f->C_Decrypt(m_session, const_cast<CK_BYTE*>(result.data()), result.size(),
                                 plain.data(), &length) != CKR_OK)
                    return false;
                plain.resize(length);
                return plain == message;
            }
            case Use::Sm2Sign: {
                EVP_PKEY* key = hmtest::Sm2Public(Attr(pub2, CKA_MODULUS));
                const bool ok = key != nullptr && hmtest::Sm2VerifyMessage(key, message, result);
                EVP_PKEY_free(key);
                return ok;
            }
            default: {
                EVP_PKEY* key =
                    hmtest::RsaPublic(Attr(pub2, CKA_MODULUS), Attr(pub2, CKA_PUBLIC_EXPONENT));
                const bool ok =
                    key != nullptr && hmtest::RsaVerify(key, EVP_sha256(), message, result);
                EVP_PKEY_free(key);
                return ok;
            }
        }
    }
};

// B holds k1's handles; A destroys k1 and generates k2 into the same key slot. B's use of the
// old handle (started after the change, or a multi-part signature started before it) answers
// CKR_KEY_HANDLE_INVALID and the token carries out nothing with the slot; B's objects then
// follow the token, where it finds k2 and uses it.
TEST_P(ReplacedKeyTest, AnOldHandleNeverReachesTheKeyAnotherSharedStatePutInItsSlot) {
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    CK_OBJECT_HANDLE pub1 = 0, prv1 = 0, pub2 = 0, prv2 = 0;
    ASSERT_NO_FATAL_FAILURE(Generate("k1", &pub1, &prv1));
    const std::string keyId = KeyId(pub1);
    auto b = StartOutsider();
    const CK_OBJECT_HANDLE old = b->Key(KeyClass(), "k1");
    ASSERT_NE(old, 0u);
    if (U() == Use::RsaSignMultiPart) {
        ASSERT_EQ(b->Ask(Start(old)), "rv 0");
        ASSERT_EQ(b->Ask("signupdate " + hmtest::ToHex(message)), "rv 0");
    }

    ASSERT_EQ(f->C_DestroyObject(m_session, prv1), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub1), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(Generate("k2", &pub2, &prv2));
    ASSERT_EQ(KeyId(pub2), keyId) << "k2 takes k1's freed key slot";
    const long uses = m_token.KeyUses(UseKind(), keyId);

    // B's own shared state still lists k1: its start is accepted, the step is not.
    if (U() != Use::RsaSignMultiPart) {
        ASSERT_EQ(b->Ask(Start(old)), "rv 0");
    }
    const std::string step = Step(message, pub2);
    const std::string answer = b->Ask(step);
    EXPECT_EQ(answer, Rv(CKR_KEY_HANDLE_INVALID));
    if (answer.rfind("rv 0 ", 0) == 0) {
        EXPECT_FALSE(MadeWith(pub2, prv2, message, hmtest::Hex(answer.substr(5))))
            << "the old handle's result is k2's";
    }
    EXPECT_EQ(m_token.KeyUses(UseKind(), keyId), uses);
    EXPECT_EQ(b->Ask(step), Rv(CKR_OPERATION_NOT_INITIALIZED));

    // B's objects follow the token: k1 is gone, k2 is there and works.
    EXPECT_EQ(b->Ask(Start(old)).rfind("rv 0", 0), std::string::npos);
    const CK_OBJECT_HANDLE fresh = b->Key(KeyClass(), "k2");
    ASSERT_NE(fresh, 0u) << "B's objects did not follow the token";
    ASSERT_EQ(b->Ask(Start(fresh)), "rv 0");
    if (U() == Use::RsaSignMultiPart) {
        ASSERT_EQ(b->Ask("signupdate " + hmtest::ToHex(message)), "rv 0");
    }
    const std::string made = b->Ask(Step(message, pub2));
    ASSERT_EQ(made.rfind("rv 0 ", 0), 0u) << made;
    EXPECT_TRUE(MadeWith(pub2, prv2, message, hmtest::Hex(made.substr(5))));
    EXPECT_EQ(m_token.KeyUses(UseKind(), keyId), uses + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplacedKeyTest,
    ::testing::Values(KeyRow{"RsaSign", Use::RsaSign},
                      KeyRow{"RsaSignMultiPartStartedBefore", Use::RsaSignMultiPart},
                      KeyRow{"RsaDecrypt", Use::RsaDecrypt}, KeyRow{"Sm2Sign", Use::Sm2Sign},
                      KeyRow{"Sm2Decrypt", Use::Sm2Decrypt},
                      KeyRow{"Sm2Encrypt", Use::Sm2Encrypt}),
    [](const ::testing::TestParamInfo<KeyRow>& info) { return info.param.name; });

// ---- a claim of the interface by a process outside this shared state

// A process outside A's shared state holds the token's interface for longer than a holder
// that died would (A counts more than 120 refused claims, 5 ms apart) while A needs the token:
// A waits for it, cuts nothing off (no re-enumeration) and its call succeeds once the claim
// goes. Meanwhile B, in a shared state of its own, stored an object A's mirror knows nothing
// of: after the claim A's objects follow the token, where the object is.
TEST_F(SeparateStateKeysTest, AClaimOutsideTheSharedStateIsWaitedForAndTheObjectsFollowTheToken) {
    auto b = StartOutsider();
    ASSERT_EQ(b->Ask("mkdata from-b 0").rfind("handle ", 0), 0u);
    ASSERT_EQ(CountLabelled("from-b"), 0u) << "A's mirror heard of B's object";

    std::vector<std::string> words = m_ownIpc;
    words.insert(words.end(), {HM_TOKEN_CLIENT, "14200000", "claim"});
    hmtest::PipedProcess holder(words);
    ASSERT_EQ(holder.ReadLine(), "claimed");
    const long refused = m_token.Stat("refused");
    const long reEnumerations = m_token.Stat("reenum");
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_BYTE random[16];
    std::thread call([&] { rv = f->C_GenerateRandom(m_session, random, sizeof random); });
    const bool waitedLong =
        hmtest::WaitUntil([&] { return m_token.Stat("refused") > refused + 120; }, 120000);
    holder.Send("go");
    call.join();
    EXPECT_TRUE(waitedLong);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(m_token.Stat("reenum"), reEnumerations);
    EXPECT_EQ(CountLabelled("from-b"), 1u) << "A's objects did not follow the token";
}

// A key's check and its commands go under one claim of the interface. Here the interface is let
// go between them (the signature's command is dropped on the bus and the channel connects
// again), and while it is free another shared state puts another key in the slot (the virtual
// token's gap keeps A from the interface meanwhile): the use checks the key again on the new
// claim, finds another key there and sends nothing with the slot.
TEST_F(SeparateStateKeysTest, AKeyReplacedWhileTheInterfaceWasLetGoIsNeverUsed) {
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(hmtest::RsaKeyPairRequest("k1", 1024).Generate(f, m_session, &pub, &prv), CKR_OK);
    const std::string keyId = KeyId(pub);
    auto b = StartOutsider();
    const CK_OBJECT_HANDLE bPrv = b->Key("prv", "k1"), bPub = b->Key("pub", "k1");
    ASSERT_NE(bPrv, 0u);
    ASSERT_NE(bPub, 0u);
    const long uses = m_token.KeyUses("sign", keyId);
    ASSERT_EQ(m_token.Control("fault write-abort 1 0 before 002A9E00").rfind("OK", 0), 0u);
    ASSERT_EQ(m_token.Control("gap " + std::to_string(getpid())), "OK armed");
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread call([&] { rv = SignSha256(prv, message); });
    EXPECT_TRUE(hmtest::WaitUntil(
        [&] {
            const std::string gap = m_token.Control("gapped");
            return gap.rfind("OK refusing ", 0) == 0 && gap != "OK refusing 0";
        },
        120000));
    EXPECT_EQ(b->Ask("destroy " + Hex(bPrv)), "rv 0");
    EXPECT_EQ(b->Ask("destroy " + Hex(bPub)), "rv 0");
    EXPECT_EQ(b->Ask("genrsa k2").rfind("handles ", 0), 0u);
    EXPECT_EQ(m_token.Control("gap-end"), "OK");
    call.join();
    EXPECT_EQ(rv, CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(m_token.KeyUses("sign", keyId), uses) << "the slot signed for the old handle";
    // A's objects follow the token: k2 took k1's slot and signs.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    const std::string label = "k2";
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    ASSERT_EQ(f->C_FindObjectsInit(m_session, t, 2), CKR_OK);
    ASSERT_EQ(f->C_FindObjects(m_session, found, 2, &count), CKR_OK);
    ASSERT_EQ(f->C_FindObjectsFinal(m_session), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(KeyId(found[0]), keyId) << "k2 takes k1's freed key slot";
}

// A new process of A's shared state joins its mirror, which still lists k1 while B replaced k1
// by k2 in the same key slot: its load finds the slot holding another key and reads the token
// again, now listing k2. A read of the key slot after that meets a lost transfer (at each of the
// first reads in turn), and B destroys k2 and generates an SM2 pair into the slot before the
// process's recovery has the interface back. It never names k2's blocks as blocks whose slot
// holds another key or none (the token no longer lists them once it has the interface again):
// the directories and the slots their blocks name are read under one claim.
TEST_F(SeparateStateKeysTest, KeySlotsAreReadUnderTheClaimTheirBlocksWereReadUnder) {
    int torn = 0;
    for (const int skip : {0, 1, 2, 3}) {
        SCOPED_TRACE("the lost read of a key slot comes after " + std::to_string(skip));
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(hmtest::RsaKeyPairRequest("k1", 1024).Generate(f, m_session, &pub, &prv), CKR_OK);
        auto b = StartOutsider();
        const CK_OBJECT_HANDLE bPrv = b->Key("prv", "k1"), bPub = b->Key("pub", "k1");
        ASSERT_NE(bPrv, 0u);
        ASSERT_EQ(b->Ask("destroy " + Hex(bPrv)), "rv 0");
        ASSERT_EQ(b->Ask("destroy " + Hex(bPub)), "rv 0");
        const std::string made = b->Ask("genrsa k2");
        ASSERT_EQ(made.rfind("handles ", 0), 0u) << made;
        ASSERT_EQ(m_token.Control("fault write-abort 1 " + std::to_string(skip) + " before 80E62B")
                      .rfind("OK", 0),
                  0u);
        ASSERT_EQ(m_token.Control("gap any"), "OK armed");
        testing::internal::CaptureStderr();
        std::unique_ptr<hmtest::KeyPeer> joined;
        std::thread start([&] { joined = hmtest::StartKeyPeer(); });
        const bool gapped = hmtest::WaitUntil(
            [&] {
                const std::string gap = m_token.Control("gapped");
                return gap.rfind("OK refusing ", 0) == 0 && gap.find("refusing 0") == std::string::npos;
            },
            20000);
        if (gapped) {
            ++torn;
            for (const char* cls : {"prv", "pub"})
                EXPECT_EQ(b->Ask("destroy " + Hex(b->Key(cls, "k2"))), "rv 0") << cls;
            // The slot holds no RSA key any more: an SM2 pair takes it.
            const std::string sm2 = b->Ask("gensm2 k3");
            EXPECT_EQ(sm2.rfind("handles ", 0), 0u) << sm2;
        }
        EXPECT_EQ(m_token.Control("gap-end"), "OK");
        start.join();
        ASSERT_TRUE(joined != nullptr);
        // What the joined process lists now is the token's: no k1, and no k2 once B destroyed it.
        if (gapped) EXPECT_EQ(joined->Key("pub", "k2"), 0u);
        EXPECT_EQ(joined->Key("pub", "k1"), 0u);
        joined.reset();
        const std::string log = testing::internal::GetCapturedStderr();
        m_token.Control("clear-faults");
        EXPECT_EQ(log.find("holds another key or none"), std::string::npos) << log;
        for (const std::string label : {"k2", "k3"})
            for (const char* cls : {"prv", "pub"})
                if (const CK_OBJECT_HANDLE h = b->Key(cls, label)) b->Ask("destroy " + Hex(h));
    }
    EXPECT_GT(torn, 0) << "no read of a key slot was lost";
}

// Within one hold of the slot (E_LockSlot keeps the claim of the interface across calls), a key
// pair destroyed and another generated into its slot: the new key signs. The half read for the
// old key stands for nothing once a generation of either kind went out.
class GeneratedWithinOneHold : public SeparateStateKeysTest,
                               public ::testing::WithParamInterface<bool> {
protected:
    bool Sm2() const { return GetParam(); }
    CK_RV Generate(const char* label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        return Sm2() ? hmtest::GenerateSm2Pair(f, m_session, label, pub, prv)
                     : hmtest::RsaKeyPairRequest(label, 1024).Generate(f, m_session, pub, prv);
    }
    CK_RV Sign(CK_OBJECT_HANDLE prv, const Bytes& message) {
        return SignWith(Sm2() ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS, prv, message);
    }
};

TEST_P(GeneratedWithinOneHold, AKeyGeneratedIntoASlotIsTheOneChecked) {
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    ASSERT_EQ(x->E_LockSlot(m_slot), CKR_OK);
    CK_OBJECT_HANDLE pub1 = 0, prv1 = 0, pub2 = 0, prv2 = 0;
    EXPECT_EQ(Generate("k1", &pub1, &prv1), CKR_OK);
    EXPECT_EQ(Sign(prv1, message), CKR_OK);
    const std::string keyId = KeyId(pub1);
    EXPECT_EQ(f->C_DestroyObject(m_session, prv1), CKR_OK);
    EXPECT_EQ(f->C_DestroyObject(m_session, pub1), CKR_OK);
    EXPECT_EQ(Generate("k2", &pub2, &prv2), CKR_OK);
    EXPECT_EQ(KeyId(pub2), keyId) << "k2 takes k1's freed key slot";
    const long uses = m_token.KeyUses("sign", keyId);
    EXPECT_EQ(Sign(prv2, message), CKR_OK);
    EXPECT_EQ(m_token.KeyUses("sign", keyId), uses + 1);
    EXPECT_EQ(x->E_UnlockSlot(m_slot), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedWithinOneHold, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Sm2" : "Rsa";
                         });

}  // namespace
