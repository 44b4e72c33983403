// Several processes on one token, each with its own module instance (this test's process and
// KeyPeer children): whatever the others do at the same time, a call's result comes from the
// key its caller named. Every result is checked with the key it was meant for (decrypted with
// its private key, verified by OpenSSL with its public key), and the token's own count of the
// key operations it carried out says which key slot each caller's commands reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "store/StoreLayout.h"
#include "tests/common/AttributeList.h"
#include "tests/common/ModuleTokenTest.h"
#include "tests/common/ObjectAttributes.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/p11clients/KeyPeerProcess.h"

namespace {

using hmtest::Bytes;

std::string Hex(CK_ULONG value) {
    std::ostringstream out;
    out << std::hex << std::uppercase << value;
    return out.str();
}

using Peer = hmtest::KeyPeer;

std::unique_ptr<Peer> StartPeer() { return hmtest::StartKeyPeer(); }

class SharedKeysTest : public hmtest::ModuleUserTest {
protected:
    Bytes Attr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        return hmtest::AttrValue(f, m_session, object, type);
    }
    std::string KeyId(CK_OBJECT_HANDLE key) { return hmtest::KeyIdOf(f, m_session, key); }
    // How many operations of the kind the token carried out with that key id.
    long KeyUses(const std::string& kind, const std::string& keyId) {
        return m_token.KeyUses(kind, keyId);
    }

    void GenerateSm2(const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        ASSERT_EQ(hmtest::GenerateSm2Pair(f, m_session, label, pub, prv), CKR_OK);
    }
    // The plaintext of an SM2 ciphertext under the private key; empty when it does not decrypt.
    Bytes Sm2Decrypt(CK_OBJECT_HANDLE prv, Bytes cipher) {
        CK_MECHANISM mech = {CKM_SM2_CRYPT, nullptr, 0};
        Bytes plain(cipher.size());
        CK_ULONG length = plain.size();
        if (f->C_DecryptInit(m_session, &mech, prv) != CKR_OK ||
            f->C_Decrypt(m_session, cipher.data(), cipher.size(), plain.data(), &length) != CKR_OK) {
            return {};
        }
        plain.resize(length);
        return plain;
    }

    // A token data object of the label, public or private.
    void MakeData(const char* label, bool isPrivate) {
        hmtest::AttributeList data;
        data.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN).Flag(CKA_PRIVATE, isPrivate ? CK_TRUE : CK_FALSE)
            .Text(CKA_LABEL, label).Text(CKA_VALUE, label);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(f->C_CreateObject(m_session, data.data(), data.size(), &h), CKR_OK);
    }
};

// Two processes encrypt under two SM2 keys at once while a third signs with one of them. The
// token encrypts after an MSE that names the key slot and a PSO that depends on it: each caller
// holds the token from the one to the other, so every ciphertext is under the caller's key
// (it decrypts with that key's private half) and no caller's PSO meets another's MSE.
TEST_F(SharedKeysTest, Sm2EncryptionUnderTwoKeysAtOnceStaysWithEachKey) {
    constexpr unsigned kMessages = 120;
    struct Key {
        std::string label;
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        std::string id;
        std::unique_ptr<Peer> peer;
        CK_OBJECT_HANDLE peerPub = 0;  // the peer's handle of the public key
    } keys[2];
    keys[0].label = "sm2-a";
    keys[1].label = "sm2-b";
    for (Key& k : keys) {
        GenerateSm2(k.label, &k.pub, &k.prv);
        k.id = KeyId(k.pub);
    }
    ASSERT_NE(keys[0].id, keys[1].id);
    for (Key& k : keys) {
        k.peer = StartPeer();
        k.peerPub = k.peer->Key("pub", k.label);
        ASSERT_NE(k.peerPub, 0u);
    }
    auto signer = StartPeer();
    const CK_OBJECT_HANDLE signKey = signer->Key("prv", keys[0].label);
    ASSERT_NE(signKey, 0u);

    for (Key& k : keys) k.peer->Send("sm2enc " + Hex(k.peerPub) + " " + Hex(kMessages));
    signer->Send("sm2sign " + Hex(signKey) + " " + Hex(kMessages));
    for (Key& k : keys) {
        SCOPED_TRACE(k.label);
        unsigned made = 0, decrypted = 0;
        std::map<std::string, unsigned> failures;  // C_Encrypt's code -> how often
        for (std::string line = k.peer->Read(); line != "done"; line = k.peer->Read()) {
            ASSERT_EQ(line.rfind("enc ", 0), 0u) << line;
            std::istringstream words(line.substr(4));
            std::string rv, plain, cipher;
            words >> rv >> plain >> cipher;
            if (rv != "0") {
                ++failures["0x" + rv];
                continue;
            }
            ++made;
            decrypted += Sm2Decrypt(k.prv, hmtest::Hex(cipher)) == hmtest::Hex(plain);
        }
        EXPECT_EQ(made, kMessages);
        EXPECT_TRUE(failures.empty()) << "C_Encrypt failed with " << failures.begin()->first
                                      << " (" << failures.begin()->second << " times)";
        EXPECT_EQ(decrypted, made) << "ciphertexts that are not under the caller's key";
        // The token encrypted with this key slot exactly as often as this key's caller asked.
        EXPECT_EQ(KeyUses("sm2-encipher", k.id), long(kMessages));
    }
    EXPECT_EQ(signer->Read(), "done " + std::to_string(kMessages) + " 0");
}

// While another process holds the slot, an SM2 encryption waits for it: it goes to the token,
// so it takes the slot's process lock. Its start sends nothing and does not wait.
TEST_F(SharedKeysTest, Sm2EncryptionWaitsForAnotherProcessHoldingTheSlot) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    GenerateSm2("sm2-held", &pub, &prv);
    auto peer = StartPeer();
    const CK_OBJECT_HANDLE key = peer->Key("pub", "sm2-held");
    ASSERT_NE(key, 0u);
    const Bytes plain = hmtest::Str("paid in full");
    // Once, so that the peer's view of the objects is current and its start may keep to it.
    ASSERT_EQ(peer->Ask("encinit " + Hex(CKM_SM2_CRYPT) + " " + Hex(key)), "rv 0");
    ASSERT_EQ(peer->Ask("encrypt " + hmtest::ToHex(plain)).rfind("rv 0 ", 0), 0u);
    const long encrypted = KeyUses("sm2-encipher", KeyId(pub));

    ASSERT_EQ(x->E_LockSlot(m_slot), CKR_OK);
    EXPECT_EQ(peer->Ask("encinit " + Hex(CKM_SM2_CRYPT) + " " + Hex(key)), "rv 0");
    peer->Send("encrypt " + hmtest::ToHex(plain));
    // Waiting that long shows nothing on a fast machine and holds back nothing on a slow one:
    // an answer here is one made beside the holder.
    const std::string early = peer->Read(500);
    EXPECT_EQ(early, "TIMEOUT");
    EXPECT_EQ(KeyUses("sm2-encipher", KeyId(pub)), encrypted);
    ASSERT_EQ(x->E_UnlockSlot(m_slot), CKR_OK);
    const std::string answer = early == "TIMEOUT" ? peer->Read() : early;
    ASSERT_EQ(answer.rfind("rv 0 ", 0), 0u) << answer;
    EXPECT_EQ(Sm2Decrypt(prv, hmtest::Hex(answer.substr(5))), plain);
    EXPECT_EQ(KeyUses("sm2-encipher", KeyId(pub)), encrypted + 1);
}

// Process B holds the handle of a token key k1; this process destroys k1 and generates k2,
// which takes k1's freed key slot but never its handles, with or without objects above k1's.
// B's handle never makes the token use k2: a start after the change finds the handle gone, and
// an operation started before it ends when the key its handle names is no longer the one it
// started with. The token carries out nothing for B with that key slot. Both a signature (the
// private key's index) and an SM2 encryption (the public key's index) are asked.
enum class KeyUse { RsaSign, Sm2Encrypt };

struct StaleHandleCase {
    const char* name;
    KeyUse use;
    bool objectsAbove;  // objects made after k1, above its handles
    bool startBefore;   // B's start before the change
    CK_RV start;        // B's C_SignInit / C_EncryptInit
    CK_RV step;         // B's C_Sign / C_Encrypt
};

void PrintTo(const StaleHandleCase& c, std::ostream* out) { *out << c.name; }

class StaleHandleTest : public SharedKeysTest,
                        public ::testing::WithParamInterface<StaleHandleCase> {
protected:
    bool Signing() const { return GetParam().use == KeyUse::RsaSign; }
    void Generate(const char* label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        if (!Signing()) return GenerateSm2(label, pub, prv);
        hmtest::RsaKeyPairRequest request(label, 1024);
        ASSERT_EQ(request.Generate(f, m_session, pub, prv), CKR_OK);
    }
    // What B names, what it starts and carries out with it, and what the token counts.
    const char* BKeyClass() const { return Signing() ? "prv" : "pub"; }
    std::string Start(CK_OBJECT_HANDLE key) const {
        return Signing() ? "signinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(key)
                         : "encinit " + Hex(CKM_SM2_CRYPT) + " " + Hex(key);
    }
    std::string Step(const Bytes& message) const {
        return (Signing() ? "sign " : "encrypt ") + hmtest::ToHex(message);
    }
    const char* UseKind() const { return Signing() ? "sign" : "sm2-encipher"; }
    // B's result is made with k2: its signature verifies, its ciphertext decrypts.
    bool MadeWith(CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE prv, const Bytes& message,
                  const Bytes& result) {
        if (!Signing()) return Sm2Decrypt(prv, result) == message;
        EVP_PKEY* key = hmtest::RsaPublic(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT));
        const bool ok = key != nullptr && hmtest::RsaVerify(key, EVP_sha256(), message, result);
        EVP_PKEY_free(key);
        return ok;
    }
};

TEST_P(StaleHandleTest, AHandleNeverMakesTheTokenUseAnotherKey) {
    const StaleHandleCase& c = GetParam();
    CK_OBJECT_HANDLE pub1 = 0, prv1 = 0, pub2 = 0, prv2 = 0;
    Generate("k1", &pub1, &prv1);
    if (c.objectsAbove) {
        MakeData("above-public", false);
        MakeData("above-private", true);
    }
    const std::string keyId = KeyId(pub1);
    auto b = StartPeer();
    const CK_OBJECT_HANDLE stale = b->Key(BKeyClass(), "k1");
    ASSERT_EQ(stale, Signing() ? prv1 : pub1);
    if (c.startBefore) {
        EXPECT_EQ(b->Ask(Start(stale)), "rv " + Hex(c.start));
    }

    ASSERT_EQ(f->C_DestroyObject(m_session, prv1), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub1), CKR_OK);
    Generate("k2", &pub2, &prv2);
    ASSERT_EQ(KeyId(pub2), keyId) << "k2 takes k1's freed key slot";
    EXPECT_NE(stale, Signing() ? prv2 : pub2) << "k2 took the handle B holds";
    const long uses = KeyUses(UseKind(), keyId);

    if (!c.startBefore) {
        EXPECT_EQ(b->Ask(Start(stale)), "rv " + Hex(c.start));
    }
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    const std::string staleAnswer = b->Ask(Step(message));
    EXPECT_EQ(staleAnswer, "rv " + Hex(c.step));
    if (staleAnswer.rfind("rv 0 ", 0) == 0) {
        EXPECT_FALSE(MadeWith(pub2, prv2, message, hmtest::Hex(staleAnswer.substr(5))))
            << "the stale handle's result is k2's";
    }
    // Whatever the answer was, the operation is over.
    EXPECT_EQ(b->Ask(Step(message)), "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
    EXPECT_EQ(KeyUses(UseKind(), keyId), uses);

    // B itself is fine: with k2's own handle it uses k2.
    const CK_OBJECT_HANDLE fresh = b->Key(BKeyClass(), "k2");
    ASSERT_EQ(fresh, Signing() ? prv2 : pub2);
    EXPECT_EQ(b->Ask(Start(fresh)), "rv 0");
    const std::string answer = b->Ask(Step(message));
    ASSERT_EQ(answer.rfind("rv 0 ", 0), 0u) << answer;
    EXPECT_TRUE(MadeWith(pub2, prv2, message, hmtest::Hex(answer.substr(5))));
    EXPECT_EQ(KeyUses(UseKind(), keyId), uses + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleHandleTest,
    ::testing::Values(
        // A start after the change learns that its key is gone.
        StaleHandleCase{"SignStartedAfterTheChange", KeyUse::RsaSign, true, false,
                        CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        StaleHandleCase{"SignStartedBeforeKeyGone", KeyUse::RsaSign, true, true, CKR_OK,
                        CKR_KEY_HANDLE_INVALID},
        StaleHandleCase{"SignStartedBeforeNothingAbove", KeyUse::RsaSign, false, true, CKR_OK,
                        CKR_KEY_HANDLE_INVALID},
        StaleHandleCase{"Sm2EncryptStartedAfterTheChange", KeyUse::Sm2Encrypt, true, false,
                        CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        StaleHandleCase{"Sm2EncryptStartedBeforeKeyGone", KeyUse::Sm2Encrypt, true, true, CKR_OK,
                        CKR_KEY_HANDLE_INVALID},
        StaleHandleCase{"Sm2EncryptStartedBeforeNothingAbove", KeyUse::Sm2Encrypt, false, true,
                        CKR_OK, CKR_KEY_HANDLE_INVALID}),
    [](const ::testing::TestParamInfo<StaleHandleCase>& info) { return info.param.name; });

// B holds both handles of k1 while this process destroys k1 and, in most rows, generates k2 of
// the same kind, with no object above k1's handles: the handles k2 would take if a handle of
// an object that went were ever given again. Whatever B then does with its old handles reaches
// no object: no signature, encryption, verification, change or destruction with k2, and no old
// handle out of a search B began before. k2 stays as it was made, and the token counts no use
// of its key slot.
// VerifyGoesOn: a verification B started before the change keeps to the host, with the values
// B holds, and goes on.
// The handles every process has given or listed count, not only those of the processes still
// running: k1 may come from a process that ended before any other ran (the handles are then
// only listed), and a newcomer that makes k2 may find objects made before k1 below it.
enum class OldHandleUse {
    Sign, EncryptRsa, EncryptSm2, SetLabel, Destroy, GetLabel, Verify, VerifyGoesOn, VerifyRecover,
    Search
};

struct OldHandleCase {
    const char* name;
    OldHandleUse use;
    bool sm2;     // k1 and k2 are SM2 pairs, else RSA
    bool makeK2;  // false: k1 is only destroyed
    // k2 is made by a process started after k1 went, which never listed k1's handles.
    bool byNewcomer = false;
    // A public and a private object made before k1, so that k1's handles are not the first.
    bool objectsBefore = false;
    // k1 is made by a process that ran alone and ended before this process and B listed it.
    bool k1OfAnEndedMaker = false;
};

void PrintTo(const OldHandleCase& c, std::ostream* out) { *out << c.name; }

class OldHandleTest : public SharedKeysTest, public ::testing::WithParamInterface<OldHandleCase> {
protected:
    // The RSA pair signs here, the signature verifies with OpenSSL, and the token counts one
    // more signature with its key id than `signs`.
    void ExpectSignsHere(CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE prv, const Bytes& message,
                         const std::string& keyId, long signs) {
        const Bytes signature = Sign(prv, message);
        EVP_PKEY* key = hmtest::RsaPublic(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT));
        EXPECT_TRUE(key != nullptr && hmtest::RsaVerify(key, EVP_sha256(), message, signature));
        EVP_PKEY_free(key);
        EXPECT_EQ(KeyUses("sign", keyId), signs + 1);
    }
    void Generate(const char* label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        if (GetParam().sm2) return GenerateSm2(label, pub, prv);
        hmtest::RsaKeyPairRequest request(label, 1024);
        ASSERT_EQ(request.Generate(f, m_session, pub, prv), CKR_OK);
    }
    Bytes Sign(CK_OBJECT_HANDLE prv, const Bytes& message) {
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes signature(256);
        CK_ULONG length = signature.size();
        if (f->C_SignInit(m_session, &mech, prv) != CKR_OK ||
            f->C_Sign(m_session, const_cast<CK_BYTE*>(message.data()), message.size(),
                      signature.data(), &length) != CKR_OK)
            return {};
        signature.resize(length);
        return signature;
    }
    std::string Label(CK_OBJECT_HANDLE object) {
        const Bytes label = Attr(object, CKA_LABEL);
        return std::string(label.begin(), label.end());
    }
    // This process's handle of the one object of the class and label; 0 when not exactly one.
    CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS cls, const std::string& label) {
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        if (f->C_FindObjectsInit(m_session, tmpl, 2) != CKR_OK) return 0;
        f->C_FindObjects(m_session, found, 2, &count);
        f->C_FindObjectsFinal(m_session);
        return count == 1 ? found[0] : 0;
    }
    // The handles of the RSA pair the peer generates under the label.
    void MadeBy(Peer& peer, const char* label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        const std::string made = peer.Ask(std::string("genrsa ") + label);
        ASSERT_EQ(made.rfind("handles ", 0), 0u) << made;
        std::istringstream handles(made.substr(8));
        handles >> std::hex >> *pub >> *prv;
    }
    // k1 from a maker that runs alone and ends before this process loads the module: no
    // process that runs later has given k1's handles; this one and B only list them.
    void SetUp() override {
        if (GetParam().k1OfAnEndedMaker) {
            std::string error;
            ASSERT_TRUE(m_token.StartPressingOk(&error)) << error;
            auto maker = StartPeer();
            CK_OBJECT_HANDLE pub = 0, prv = 0;
            MadeBy(*maker, "k1", &pub, &prv);
            if (HasFatalFailure()) return;
        }
        SharedKeysTest::SetUp();
    }
};

TEST_P(OldHandleTest, AnOldHandleReachesNoOtherObject) {
    const OldHandleCase& c = GetParam();
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    CK_OBJECT_HANDLE pub1 = 0, prv1 = 0, pub2 = 0, prv2 = 0;
    if (c.objectsBefore) {
        MakeData("before-public", false);
        MakeData("before-private", true);
    }
    if (c.k1OfAnEndedMaker) {
        pub1 = FindKey(CKO_PUBLIC_KEY, "k1");
        prv1 = FindKey(CKO_PRIVATE_KEY, "k1");
        ASSERT_NE(pub1, 0u);
        ASSERT_NE(prv1, 0u);
    } else {
        Generate("k1", &pub1, &prv1);
    }
    const std::string keyId = KeyId(pub1);
    const bool verifying = c.use == OldHandleUse::Verify || c.use == OldHandleUse::VerifyGoesOn;
    const Bytes k1Signature = verifying ? Sign(prv1, message) : Bytes();
    auto b = StartPeer();
    ASSERT_EQ(b->Key("pub", "k1"), pub1);
    ASSERT_EQ(b->Key("prv", "k1"), prv1);
    if (c.use == OldHandleUse::Search) {
        ASSERT_EQ(b->Ask("findinit"), "rv 0");
    }
    if (c.use == OldHandleUse::VerifyGoesOn) {
        ASSERT_EQ(b->Ask("verifyinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(pub1)), "rv 0");
    }

    ASSERT_EQ(f->C_DestroyObject(m_session, prv1), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub1), CKR_OK);
    if (c.makeK2 && c.byNewcomer) {
        auto maker = StartPeer();
        MadeBy(*maker, "k2", &pub2, &prv2);
        ASSERT_EQ(FindKey(CKO_PRIVATE_KEY, "k2"), prv2);
    } else if (c.makeK2) {
        Generate("k2", &pub2, &prv2);
    }
    if (c.makeK2) {
        ASSERT_EQ(KeyId(pub2), keyId) << "k2 takes k1's freed key slot";
        EXPECT_NE(pub2, pub1);
        EXPECT_NE(prv2, prv1);
    }
    const long signs = KeyUses("sign", keyId), enciphers = KeyUses("sm2-encipher", keyId);

    const CK_RV keyGone = CKR_KEY_HANDLE_INVALID, objectGone = CKR_OBJECT_HANDLE_INVALID;
    switch (c.use) {
        case OldHandleUse::Sign:
            EXPECT_EQ(b->Ask("signinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(prv1)),
                      "rv " + Hex(keyGone));
            EXPECT_EQ(b->Ask("sign " + hmtest::ToHex(message)),
                      "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
            break;
        case OldHandleUse::EncryptRsa:
        case OldHandleUse::EncryptSm2: {
            const CK_MECHANISM_TYPE mech = c.sm2 ? CKM_SM2_CRYPT : CKM_RSA_X_509;
            EXPECT_EQ(b->Ask("encinit " + Hex(mech) + " " + Hex(pub1)), "rv " + Hex(keyGone));
            EXPECT_EQ(b->Ask("encrypt " + hmtest::ToHex(message)),
                      "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
            break;
        }
        case OldHandleUse::SetLabel:
            EXPECT_EQ(b->Ask("setlabel " + Hex(pub1) + " renamed"), "rv " + Hex(objectGone));
            break;
        case OldHandleUse::Destroy:
            EXPECT_EQ(b->Ask("destroy " + Hex(prv1)), "rv " + Hex(objectGone));
            break;
        case OldHandleUse::GetLabel:
            EXPECT_EQ(b->Ask("label " + Hex(pub1)), "rv " + Hex(objectGone));
            break;
        case OldHandleUse::Verify:
            ASSERT_FALSE(k1Signature.empty());
            EXPECT_EQ(b->Ask("verifyinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(pub1)),
                      "rv " + Hex(keyGone));
            EXPECT_EQ(b->Ask("verify " + hmtest::ToHex(message) + " " + hmtest::ToHex(k1Signature)),
                      "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
            break;
        case OldHandleUse::VerifyRecover:
            EXPECT_EQ(b->Ask("recoverinit " + Hex(CKM_RSA_PKCS) + " " + Hex(pub1)),
                      "rv " + Hex(keyGone));
            EXPECT_EQ(b->Ask("recover " + hmtest::ToHex(Bytes(128, 0x5A))),
                      "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
            break;
        case OldHandleUse::VerifyGoesOn:
            EXPECT_EQ(b->Ask("verify " + hmtest::ToHex(message) + " " + hmtest::ToHex(k1Signature)),
                      "rv 0");
            break;
        case OldHandleUse::Search: {
            const std::string found = b->Ask("findnext") + " ";
            EXPECT_EQ(found.rfind("rv 0", 0), 0u) << found;
            EXPECT_EQ(found.find(" " + Hex(pub1) + " "), std::string::npos) << found;
            EXPECT_EQ(found.find(" " + Hex(prv1) + " "), std::string::npos) << found;
            break;
        }
    }

    // The token carried out nothing with the key slot for B.
    EXPECT_EQ(KeyUses("sign", keyId), signs);
    EXPECT_EQ(KeyUses("sm2-encipher", keyId), enciphers);
    if (!c.makeK2) return;
    // k2 is as it was made: both halves there under their labels, and it still signs here.
    EXPECT_EQ(Label(pub2), "k2");
    EXPECT_EQ(Label(prv2), "k2");
    if (!c.sm2) ExpectSignsHere(pub2, prv2, message, keyId, signs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OldHandleTest,
    ::testing::Values(OldHandleCase{"Sign", OldHandleUse::Sign, false, true},
                      OldHandleCase{"EncryptRsaX509", OldHandleUse::EncryptRsa, false, true},
                      OldHandleCase{"EncryptSm2", OldHandleUse::EncryptSm2, true, true},
                      OldHandleCase{"SetAttribute", OldHandleUse::SetLabel, false, true},
                      OldHandleCase{"Destroy", OldHandleUse::Destroy, false, true},
                      OldHandleCase{"DestroyK2OfANewcomer", OldHandleUse::Destroy, false, true, true},
                      OldHandleCase{"SignK2OfANewcomer", OldHandleUse::Sign, false, true, true},
                      OldHandleCase{"SignK2OfANewcomerAboveAnEarlierObject", OldHandleUse::Sign,
                                    false, true, true, true},
                      OldHandleCase{"GetAttributeOfK1ListedFromAnEndedMaker",
                                    OldHandleUse::GetLabel, false, true, false, false, true},
                      OldHandleCase{"GetAttribute", OldHandleUse::GetLabel, false, true},
                      OldHandleCase{"Verify", OldHandleUse::Verify, false, true},
                      OldHandleCase{"VerifyDestroyedKey", OldHandleUse::Verify, false, false},
                      OldHandleCase{"VerifyRecoverDestroyedKey", OldHandleUse::VerifyRecover, false,
                                    false},
                      OldHandleCase{"VerifyStartedBeforeGoesOn", OldHandleUse::VerifyGoesOn, false, true},
                      OldHandleCase{"SearchBegunBefore", OldHandleUse::Search, false, true}),
    [](const ::testing::TestParamInfo<OldHandleCase>& info) { return info.param.name; });

// The ids of both ranges given up to their top (the seam: objects stored on the token under
// the top ids, from which the user's first process takes the marks), then a key pair k1 that B
// holds is destroyed and k2 made: the ranges start again from their bottom, so k2 is stored
// under k1's ids. k2's handles carry the count of objects listed under those ids before, so
// B's old handles of k1 reach nothing: the token carries out nothing for them and k2 stays.
class HandleWrapTest : public OldHandleTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.StartPressingOk(&error)) << error;
        {
            auto maker = StartPeer();
            const std::string made = maker->Ask("genrsa k1");
            ASSERT_EQ(made.rfind("handles ", 0), 0u) << made;
            ASSERT_EQ(maker->Ask("mkdata top 0").rfind("handle ", 0), 0u);
            ASSERT_EQ(maker->Ask("mkdata ptop 1").rfind("handle ", 0), 0u);
        }
        ASSERT_NO_FATAL_FAILURE(StoreUnderId(true, "top", 0x8000));
        ASSERT_NO_FATAL_FAILURE(StoreUnderId(false, "ptop", 0xFFFE));
        f = hmtest::ModuleFunctions(HM_MODULE_PATH);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(hmtest::WaitForTokenSlot(f, &m_slot));
        m_session = hmtest::OpenUserSession(f, hmtest::TestUserPin().c_str());
        ASSERT_NE(m_session, 0u);
    }
    // Rewrites the stored id of the block labelled so in the token's public or private area,
    // while no process has the token's store in view.
    void StoreUnderId(bool pub, const std::string& label, uint16_t id) {
        const Bytes info = File("a001"), area = File(pub ? "a002" : "a003");
        const size_t dir = pub ? StoreLayout::kPublicDirOffset : StoreLayout::kPrivateDirOffset;
        const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
        for (size_t i = 0; i < count; ++i) {
            DirEntry e;
            memcpy(&e, info.data() + dir + i * sizeof e, sizeof e);
            if (e.length == 0 || size_t{e.offset} + e.length > area.size()) continue;
            // The records after the two-byte id: type, length, value.
            for (size_t at = e.offset + 2; at + 8 <= size_t{e.offset} + e.length;) {
                uint32_t type = 0, length = 0;
                memcpy(&type, area.data() + at, 4);
                memcpy(&length, area.data() + at + 4, 4);
                if (type == CKA_LABEL && std::string(area.begin() + at + 8,
                                                     area.begin() + at + 8 + length) == label) {
                    char hex[8];
                    snprintf(hex, sizeof hex, "%02x%02x", id & 0xFF, id >> 8);
                    ASSERT_EQ(m_token.Control(std::string("poke ") + (pub ? "a002 " : "a003 ") +
                                              std::to_string(e.offset) + " " + hex),
                              "OK poked 2");
                    return;
                }
                at += 8 + length;
            }
        }
        FAIL() << "no block labelled " << label;
    }
    Bytes File(const std::string& name) {
        const std::string reply = m_token.Control("file " + name);
        EXPECT_EQ(reply.rfind("OK ", 0), 0u);
        return reply.size() > 3 ? hmtest::Hex(reply.substr(3)) : Bytes();
    }
};

TEST_P(HandleWrapTest, AnOldHandleReachesNoObjectStoredUnderItsIdAfterTheRangesStartAgain) {
    const OldHandleCase& c = GetParam();
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    const CK_OBJECT_HANDLE pub1 = FindKey(CKO_PUBLIC_KEY, "k1");
    const CK_OBJECT_HANDLE prv1 = FindKey(CKO_PRIVATE_KEY, "k1");
    ASSERT_NE(pub1, 0u);
    ASSERT_NE(prv1, 0u);
    const std::string keyId = KeyId(pub1);
    auto b = StartPeer();
    ASSERT_EQ(b->Key("pub", "k1"), pub1);
    ASSERT_EQ(b->Key("prv", "k1"), prv1);

    ASSERT_EQ(f->C_DestroyObject(m_session, prv1), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub1), CKR_OK);
    CK_OBJECT_HANDLE pub2 = 0, prv2 = 0;
    Generate("k2", &pub2, &prv2);
    ASSERT_EQ(KeyId(pub2), keyId) << "k2 takes k1's freed key slot";
    // Stored under k1's ids on the token, under handles of their own.
    EXPECT_EQ(pub2 & 0xFFFFFFFFUL, pub1);
    EXPECT_EQ(prv2 & 0xFFFFFFFFUL, prv1);
    EXPECT_NE(pub2, pub1);
    EXPECT_NE(prv2, prv1);
    const long signs = KeyUses("sign", keyId);

    const std::string keyGone = "rv " + Hex(CKR_KEY_HANDLE_INVALID);
    const std::string objectGone = "rv " + Hex(CKR_OBJECT_HANDLE_INVALID);
    switch (c.use) {
        case OldHandleUse::Sign:
            EXPECT_EQ(b->Ask("signinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(prv1)), keyGone);
            EXPECT_EQ(b->Ask("sign " + hmtest::ToHex(message)),
                      "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
            break;
        case OldHandleUse::EncryptRsa:
            EXPECT_EQ(b->Ask("encinit " + Hex(CKM_RSA_X_509) + " " + Hex(pub1)), keyGone);
            break;
        case OldHandleUse::SetLabel:
            EXPECT_EQ(b->Ask("setlabel " + Hex(pub1) + " renamed"), objectGone);
            break;
        case OldHandleUse::Destroy:
            EXPECT_EQ(b->Ask("destroy " + Hex(prv1)), objectGone);
            EXPECT_EQ(b->Ask("destroy " + Hex(pub1)), objectGone);
            break;
        default:
            FAIL() << "no such row";
    }
    // B finds k2 under handles that are not k1's.
    const CK_OBJECT_HANDLE bPrv2 = b->Key("prv", "k2");
    EXPECT_NE(bPrv2, 0u);
    EXPECT_NE(bPrv2, prv1);
    // The token carried out nothing for B; k2 is whole and still signs here.
    EXPECT_EQ(KeyUses("sign", keyId), signs);
    EXPECT_EQ(Label(pub2), "k2");
    EXPECT_EQ(Label(prv2), "k2");
    ExpectSignsHere(pub2, prv2, message, keyId, signs);
}

INSTANTIATE_TEST_SUITE_P(
    Wrap, HandleWrapTest,
    ::testing::Values(OldHandleCase{"Sign", OldHandleUse::Sign, false, true},
                      OldHandleCase{"EncryptRsaX509", OldHandleUse::EncryptRsa, false, true},
                      OldHandleCase{"SetAttribute", OldHandleUse::SetLabel, false, true},
                      OldHandleCase{"Destroy", OldHandleUse::Destroy, false, true}),
    [](const ::testing::TestParamInfo<OldHandleCase>& info) { return info.param.name; });

// The token leaves and another comes into its place (here the same one, made new), which is
// given a key. A session opened before the token left is over: its calls answer that it is no
// longer there, a login too. A new session of the same process with a handle from before finds
// no key: the new token's key was given another handle, and the token signs nothing for it.
// The sessions are over as soon as the token is out, not only once another is back.
TEST_F(SharedKeysTest, ATokenThatComesBackIsNeverReachedThroughAnOldSessionOrHandle) {
    CK_OBJECT_HANDLE pub1 = 0, prv1 = 0;
    ASSERT_EQ(hmtest::RsaKeyPairRequest("k1", 1024).Generate(f, m_session, &pub1, &prv1), CKR_OK);
    CK_SESSION_HANDLE second = 0;
    ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
    auto b = StartPeer();
    ASSERT_EQ(b->Key("prv", "k1"), prv1);

    ASSERT_EQ(m_token.Control("unplug"), "OK unplugged");
    ASSERT_EQ(b->Ask("waitslot gone"), "ok");
    // This process hears of the departure on its own thread: bounded, the session is over
    // within moments.
    CK_SESSION_INFO whileOut{};
    CK_RV out = CKR_OK;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        out = f->C_GetSessionInfo(m_session, &whileOut);
        if (out == CKR_SESSION_HANDLE_INVALID) break;
    }
    EXPECT_EQ(out, CKR_SESSION_HANDLE_INVALID);
    // Another session of before is over as well: closing it answers the same.
    EXPECT_EQ(f->C_CloseSession(second), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(m_token.Control("fresh"), "OK fresh");
    ASSERT_EQ(m_token.Control("plug"), "OK plugged");
    ASSERT_EQ(b->Ask("waitslot back"), "ok");
    ASSERT_TRUE(hmtest::WaitForTokenSlot(f, &m_slot));
    const CK_SESSION_HANDLE before = m_session;
    m_session = hmtest::OpenUserSession(f, hmtest::TestUserPin().c_str());
    ASSERT_NE(m_session, 0u);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(before, &info), CKR_SESSION_HANDLE_INVALID);
    CK_OBJECT_HANDLE pub2 = 0, prv2 = 0;
    ASSERT_EQ(hmtest::RsaKeyPairRequest("k2", 1024).Generate(f, m_session, &pub2, &prv2), CKR_OK);
    EXPECT_NE(prv2, prv1);
    const std::string keyId = KeyId(pub2);
    const long signs = KeyUses("sign", keyId);

    const std::string signInit = "signinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(prv1);
    EXPECT_EQ(b->Ask("login"), "rv " + Hex(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(b->Ask(signInit), "rv " + Hex(CKR_SESSION_HANDLE_INVALID));
    ASSERT_EQ(b->Ask("open"), "ok");
    EXPECT_EQ(b->Ask(signInit), "rv " + Hex(CKR_KEY_HANDLE_INVALID));
    EXPECT_EQ(b->Ask("sign " + hmtest::ToHex(hmtest::Str("pay"))),
              "rv " + Hex(CKR_OPERATION_NOT_INITIALIZED));
    EXPECT_EQ(KeyUses("sign", keyId), signs);
    EXPECT_EQ(b->Key("prv", "k2"), prv2);
}

// B starts a verification or an RSA encryption with k1's public key, then this process
// destroys k1. The step B makes next keeps to the host and goes on with the values B holds, but
// only until B brings its objects up to date: after a call that syncs (here an attribute read,
// which learns that the key is gone) the step answers CKR_KEY_HANDLE_INVALID. The token carries
// out nothing with k1's key slot either way.
struct UntilSyncCase {
    const char* name;
    bool encrypt;  // else a verification
    bool sync;     // B makes a call that syncs before the step
};

void PrintTo(const UntilSyncCase& c, std::ostream* out) { *out << c.name; }

class StartedWithAKeyThatWentTest : public SharedKeysTest,
                                    public ::testing::WithParamInterface<UntilSyncCase> {};

TEST_P(StartedWithAKeyThatWentTest, AHostStepGoesOnOnlyUntilTheNextSync) {
    const UntilSyncCase& c = GetParam();
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(hmtest::RsaKeyPairRequest("k1", 1024).Generate(f, m_session, &pub, &prv), CKR_OK);
    const std::string keyId = KeyId(pub);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(f->C_SignInit(m_session, &mech, prv), CKR_OK);
    ASSERT_EQ(f->C_Sign(m_session, const_cast<CK_BYTE*>(message.data()), message.size(),
                        signature.data(), &length),
              CKR_OK);
    signature.resize(length);
    auto b = StartPeer();
    ASSERT_EQ(b->Key("pub", "k1"), pub);
    ASSERT_EQ(b->Ask(c.encrypt ? "encinit " + Hex(CKM_RSA_PKCS) + " " + Hex(pub)
                               : "verifyinit " + Hex(CKM_SHA256_RSA_PKCS) + " " + Hex(pub)),
              "rv 0");

    ASSERT_EQ(f->C_DestroyObject(m_session, prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    const long signs = KeyUses("sign", keyId);
    if (c.sync) {
        EXPECT_EQ(b->Ask("label " + Hex(pub)), "rv " + Hex(CKR_OBJECT_HANDLE_INVALID));
    }
    const std::string answer =
        b->Ask(c.encrypt ? "encrypt " + hmtest::ToHex(message)
                         : "verify " + hmtest::ToHex(message) + " " + hmtest::ToHex(signature));
    if (c.sync) {
        EXPECT_EQ(answer, "rv " + Hex(CKR_KEY_HANDLE_INVALID));
    } else if (c.encrypt) {
        EXPECT_EQ(answer.rfind("rv 0 ", 0), 0u) << answer;
        EXPECT_EQ(answer.size(), 5u + 2 * 128) << answer;
    } else {
        EXPECT_EQ(answer, "rv 0");
    }
    EXPECT_EQ(KeyUses("sign", keyId), signs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartedWithAKeyThatWentTest,
    ::testing::Values(UntilSyncCase{"VerifyGoesOn", false, false},
                      UntilSyncCase{"VerifyEndsAfterASync", false, true},
                      UntilSyncCase{"EncryptGoesOn", true, false},
                      UntilSyncCase{"EncryptEndsAfterASync", true, true}),
    [](const ::testing::TestParamInfo<UntilSyncCase>& info) { return info.param.name; });

}  // namespace
