// Token keys that another process (another module instance: tests/p11/ModulePeer.cpp) destroyed
// or replaced while this process held their handles. A start after the change learns the key
// is gone; an operation started before it ends when its key is no longer the one it started
// with (the new key may take the old one's token key slot, never its handles); the token
// carries out nothing with that key slot for the old handle. A key the other process left alone
// goes on as before, and a search without a class lists the objects as they are now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "TokenKeysFixture.h"
#include "runtime/pkcs11_vendor.h"

namespace p11codes {
namespace {

using hmtest::Bytes;

enum class Use { RsaSign, Sm2Encrypt, RsaVerify, RsaVerifyRecover };
enum class Change { Destroy, Replace };

class KeysChangedElsewhereTest : public TokenKeysTest {
protected:
    void Generate(Use use, const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        const bool rsa = use != Use::Sm2Encrypt;
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        hmtest::AttributeList pubTmpl = hmtest::AttributeList()
                                            .Flags({CKA_TOKEN, CKA_ENCRYPT, CKA_VERIFY})
                                            .Text(CKA_LABEL, label);
        hmtest::AttributeList prvTmpl = hmtest::AttributeList()
                                            .Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT})
                                            .Text(CKA_LABEL, label);
        if (rsa)
            pubTmpl.Number(CKA_MODULUS_BITS, bits)
                .Add(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
        CK_MECHANISM gen = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(f->C_GenerateKeyPair(h, &gen, pubTmpl.data(), pubTmpl.size(), prvTmpl.data(),
                                       prvTmpl.size(), pub, prv),
                  CKR_OK);
    }
    // The key of the class and label, found by this process; 0 unless exactly one.
    CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, const std::string& label) {
        hmtest::AttributeList tmpl =
            hmtest::AttributeList().Number(CKA_CLASS, cls).Text(CKA_LABEL, label);
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(h, found, 2, &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return count == 1 ? found[0] : 0;
    }
    // Every handle a search without a template lists.
    std::set<CK_OBJECT_HANDLE> ListAll() {
        std::set<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        while (f->C_FindObjects(h, found, 16, &count) == CKR_OK && count != 0)
            all.insert(found, found + count);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
    // The token's key id of a key: key index i is key id 02 + i.
    std::string KeyId(CK_OBJECT_HANDLE key) {
        const Bytes index = ReadBytes(key, CKA_KEY_INDEX);
        return index.size() == 1 && index[0] < 8 ? "0" + std::to_string(2 + index[0]) : "none";
    }
    long KeyUses(const std::string& kind, const std::string& keyId) {
        return m_token.KeyUses(kind, keyId);
    }
    CK_RV Start(Use use, CK_OBJECT_HANDLE key) {
        CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
        CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
        switch (use) {
            case Use::RsaSign: return f->C_SignInit(h, &sign, key);
            case Use::Sm2Encrypt: return f->C_EncryptInit(h, &sm2, key);
            case Use::RsaVerify: return f->C_VerifyInit(h, &sign, key);
            case Use::RsaVerifyRecover: return f->C_VerifyRecoverInit(h, &raw, key);
        }
        return CKR_GENERAL_ERROR;
    }
    // A verification's step is given a signature of the key's length that no key made.
    CK_RV Step(Use use, Bytes* out) {
        Bytes message = hmtest::Str("transfer 100 to account 42");
        Bytes signature(128, 0x5A);
        out->assign(512, 0);
        CK_ULONG length = out->size();
        CK_RV rv = CKR_GENERAL_ERROR;
        switch (use) {
            case Use::RsaSign:
                rv = f->C_Sign(h, message.data(), message.size(), out->data(), &length);
                break;
            case Use::Sm2Encrypt:
                rv = f->C_Encrypt(h, message.data(), message.size(), out->data(), &length);
                break;
            case Use::RsaVerify:
                rv = f->C_Verify(h, message.data(), message.size(), signature.data(),
                                 signature.size());
                length = 0;
                break;
            case Use::RsaVerifyRecover:
                rv = f->C_VerifyRecover(h, signature.data(), signature.size(), out->data(),
                                        &length);
                break;
        }
        out->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // In a session of its own, beside this session's running operation.
    Bytes Sm2Decrypt(CK_OBJECT_HANDLE prv, Bytes cipher) {
        CK_SESSION_HANDLE other = 0;
        if (f->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other) != CKR_OK)
            return {};
        CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
        Bytes plain(cipher.size());
        CK_ULONG length = plain.size();
        const bool ok =
            f->C_DecryptInit(other, &sm2, prv) == CKR_OK &&
            f->C_Decrypt(other, cipher.data(), cipher.size(), plain.data(), &length) == CKR_OK;
        f->C_CloseSession(other);
        plain.resize(ok ? length : 0);
        return plain;
    }
    std::string PeerChange(Change change, Use use, const std::string& label) {
        return change == Change::Destroy
                   ? Peer({"destroy", m_pin, label})
                   : Peer({"replace", m_pin, label, use == Use::Sm2Encrypt ? "sm2" : "rsa"});
    }
};

TEST_F(KeysChangedElsewhereTest, AnOldHandleNeverReachesTheToken) {
    const struct {
        const char* name;
        Use use;
        Change change;
        bool objectsAbove;  // an object made after the key, so that a new key gets new handles
        bool startBefore;   // this process's start comes before the other's change
        CK_RV start, step;
    } rows[] = {
        // First, while no freed handle lies below.
        {"signature started before the key was replaced", Use::RsaSign, Change::Replace, false,
         true, CKR_OK, CKR_KEY_HANDLE_INVALID},
        {"SM2 encryption started before the key was replaced", Use::Sm2Encrypt, Change::Replace,
         false, true, CKR_OK, CKR_KEY_HANDLE_INVALID},
        {"signature started after the key was replaced", Use::RsaSign, Change::Replace, true, false,
         CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        {"signature started after the key was destroyed", Use::RsaSign, Change::Destroy, false,
         false, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        {"SM2 encryption started after the key was destroyed", Use::Sm2Encrypt, Change::Destroy,
         false, false, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        // The key checked on the host alone still asks for the objects as they are now.
        {"verification started after the key was destroyed", Use::RsaVerify, Change::Destroy,
         false, false, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        {"verification with recovery started after the key was destroyed", Use::RsaVerifyRecover,
         Change::Destroy, false, false, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
        // The new key is the highest object: a handle given once is never given again.
        {"signature started after the key was replaced, nothing above", Use::RsaSign,
         Change::Replace, false, false, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string label = "changed-" + std::to_string(n++);
        const bool signing = row.use == Use::RsaSign;
        const char* kind = row.use == Use::Sm2Encrypt ? "sm2-encipher" : "sign";
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        Generate(row.use, label, &pub, &prv);
        const CK_OBJECT_HANDLE key = signing ? prv : pub;
        // A public and a private one: the key pair's handles lie among both kinds.
        for (CK_BBOOL isPrivate : {CK_FALSE, CK_TRUE}) {
            if (!row.objectsAbove) break;
            CK_OBJECT_HANDLE above = 0;
            hmtest::AttributeList data = hmtest::AttributeList()
                                             .Number(CKA_CLASS, CKO_DATA)
                                             .Flag(CKA_TOKEN)
                                             .Flag(CKA_PRIVATE, isPrivate)
                                             .Text(CKA_LABEL, label + "-above");
            ASSERT_EQ(f->C_CreateObject(h, data.data(), data.size(), &above), CKR_OK);
        }
        const std::string keyId = KeyId(pub);
        if (row.startBefore) {
            EXPECT_EQ(Start(row.use, key), row.start);
        }
        ASSERT_EQ(PeerChange(row.change, row.use, label), "rv 0x0");
        const long uses = KeyUses(kind, keyId);
        if (!row.startBefore) {
            EXPECT_EQ(Start(row.use, key), row.start);
        }
        Bytes out;
        EXPECT_EQ(Step(row.use, &out), row.step);
        EXPECT_EQ(Step(row.use, &out), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED))
            << "the operation ran on";
        EXPECT_EQ(KeyUses(kind, keyId), uses) << "the token used the key slot for the old handle";

        // What this process lists now: no key container, and the new key under its own handle.
        const std::set<CK_OBJECT_HANDLE> all = ListAll();
        for (CK_OBJECT_HANDLE object : all) {
            const Bytes cls = ReadBytes(object, CKA_CLASS);
            ASSERT_EQ(cls.size(), sizeof(CK_OBJECT_CLASS));
            CK_OBJECT_CLASS value;
            std::memcpy(&value, cls.data(), sizeof value);
            EXPECT_NE(value, CKO_CONTAINER) << "listed without its class named";
        }
        if (row.change == Change::Destroy) {
            EXPECT_EQ(all.count(pub) + all.count(prv), 0u) << "the destroyed key is listed";
            EXPECT_EQ(Find(signing ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, label), 0u);
            continue;
        }
        const CK_OBJECT_HANDLE fresh = Find(signing ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, label);
        ASSERT_NE(fresh, 0u);
        EXPECT_EQ(all.count(fresh), 1u);
        EXPECT_EQ(KeyId(Find(CKO_PUBLIC_KEY, label)), keyId)
            << "the new key takes the old one's key slot";
        ASSERT_EQ(Start(row.use, fresh), CKR_OK);
        ASSERT_EQ(Step(row.use, &out), CKR_OK);
        EXPECT_EQ(KeyUses(kind, keyId), uses + 1);
    }
}

// Two processes encrypt under two SM2 keys in turn; the other process then replaces its key
// while this process's encryption is under way. Each ciphertext is under its caller's key (the
// token's key slot is named again for every encryption, whoever named another in between), and
// the token used each key slot once for each.
TEST_F(KeysChangedElsewhereTest, Sm2EncryptionUnderTwoKeysFromTwoProcessesStaysWithEachKey) {
    CK_OBJECT_HANDLE pubA = 0, prvA = 0, pubB = 0, prvB = 0;
    Generate(Use::Sm2Encrypt, "sm2-a", &pubA, &prvA);
    Generate(Use::Sm2Encrypt, "sm2-b", &pubB, &prvB);
    const std::string idA = KeyId(pubA), idB = KeyId(pubB);
    ASSERT_NE(idA, idB);
    const Bytes message = hmtest::Str("transfer 100 to account 42");  // what Step encrypts
    const long usesA = KeyUses("sm2-encipher", idA), usesB = KeyUses("sm2-encipher", idB);
    Bytes cipher;
    ASSERT_EQ(Start(Use::Sm2Encrypt, pubA), CKR_OK);
    ASSERT_EQ(Step(Use::Sm2Encrypt, &cipher), CKR_OK);
    EXPECT_EQ(Sm2Decrypt(prvA, cipher), message);
    ASSERT_EQ(Start(Use::Sm2Encrypt, pubA), CKR_OK);

    const Bytes plainB = hmtest::Str("paid by the other process");
    const std::string answer = Peer({"sm2encrypt", m_pin, "sm2-b", hmtest::ToHex(plainB)});
    ASSERT_EQ(answer.rfind("rv 0x0 ", 0), 0u) << answer;
    EXPECT_EQ(Sm2Decrypt(prvB, hmtest::Hex(answer.substr(7))), plainB);
    ASSERT_EQ(Peer({"replace", m_pin, "sm2-b", "sm2"}), "rv 0x0");

    ASSERT_EQ(Step(Use::Sm2Encrypt, &cipher), CKR_OK);
    EXPECT_EQ(Sm2Decrypt(prvA, cipher), message);
    EXPECT_EQ(KeyUses("sm2-encipher", idA), usesA + 2);
    EXPECT_EQ(KeyUses("sm2-encipher", idB), usesB + 1);
}

// A search begun before another process destroyed a key lists neither half of it: the search's
// step brings the objects up to date first.
TEST_F(KeysChangedElsewhereTest, ASearchBegunBeforeAKeyWentListsNeitherHalf) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    Generate(Use::RsaSign, "searched", &pub, &prv);
    ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    ASSERT_EQ(Peer({"destroy", m_pin, "searched"}), "rv 0x0");
    std::set<CK_OBJECT_HANDLE> listed;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    while (f->C_FindObjects(h, found, 16, &count) == CKR_OK && count != 0)
        listed.insert(found, found + count);
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(listed.count(pub) + listed.count(prv), 0u);
}

}  // namespace
}  // namespace p11codes
