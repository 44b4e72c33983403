// One transfer lost on the bus around each command of a call, through the module in this process
// (A) beside a fresh virtual token: where the point lies before the command that changes the
// token or uses the key, the call costs nothing but time and answers CKR_OK with the token right;
// where it lies after, the call answers CKR_DEVICE_ERROR and the token carried that command out
// once. Each row runs alone, and beside a process in a shared state of its own (B, in an IPC
// namespace of its own) that uses the token while A's transport recovery has let the interface
// go (the virtual token's gap keeps A from it until B is done).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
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
#include "tests/common/TestBytes.h"
#include "tests/common/WaitUntil.h"
#include "tests/p11clients/KeyPeerProcess.h"

namespace {

using hmtest::Bytes;

constexpr int kDeadlineMs = 120000;

enum class Op { Create, Set, Generate, Sign, Decrypt, Unwrap };

struct GlitchRow {
    const char* name;
    Op op;
    // The virtual token's fault: "kind count skip", held back until the card carried out a
    // command (after HEX) or hitting the transfer that completes one (before HEX, dropped).
    const char* fault;
    // The point lies before the command that changes the token or uses the key.
    bool before;
    // A setting of the card for the row.
    const char* card = nullptr;
};

void PrintTo(const GlitchRow& row, std::ostream* out) { *out << row.name; }

// The commands of each call (plain headers): a key check reads the slot's public half (80 E6 2B),
// a signature sets its key environment (00 22 41 B6), its digest (00 2A 90 81) and signs
// (00 2A 9E 00), a decryption sets its environment (00 22 81 B8) and deciphers (00 2A 80 86); a
// write's check reads the information file (80 B0 00 0A, 80 B0 00 F2), selects a file (00 A4)
// and writes binary (80 D6); a generation sets its environment (00 22 01 B8) and generates (00 46).
const GlitchRow kRows[] = {
    {"SignCheckDropped", Op::Sign, "write-abort 1 0 before 80E62B", true},
    {"SignCheckAnswerLost", Op::Sign, "read-timeout 1 0 after 80E62B", true},
    {"SignKeyEnvironmentDropped", Op::Sign, "write-timeout 1 0 before 002241B6", true},
    {"SignKeyEnvironmentWrapperTimesOut", Op::Sign, "write-timeout 1 1 after 80E62B", true},
    {"SignKeyEnvironmentAnswerLost", Op::Sign, "read-abort 1 0 after 002241B6", true},
    {"SignDigestDropped", Op::Sign, "write-abort 1 0 before 002A9081", true},
    {"SignDigestAnswerLost", Op::Sign, "read-timeout 1 1 after 002A9081", true},
    {"SignCommandDropped", Op::Sign, "write-abort 1 0 before 002A9E00", true},
    {"SignatureLost", Op::Sign, "read-timeout 1 0 after 002A9E00", false},
    {"SignatureStatusLost", Op::Sign, "read-abort 1 1 after 002A9E00", false},
    // The card signs once the button is pressed and hands the signature out then (80 38): the
    // signature was made under the claim that went, so nothing of the use runs again.
    {"SignatureFetchDropped", Op::Sign, "write-abort 1 0 before 80380000", false, "confirm all"},
    {"DecryptCheckAnswerLost", Op::Decrypt, "read-abort 1 0 after 80E62B", true},
    {"DecryptKeyEnvironmentDropped", Op::Decrypt, "write-abort 1 0 before 002281B8", true},
    {"DecryptKeyEnvironmentAnswerLost", Op::Decrypt, "read-timeout 1 0 after 002281B8", true},
    {"DecryptCommandDropped", Op::Decrypt, "write-timeout 1 0 before 002A8086", true},
    {"UnwrapCheckDropped", Op::Unwrap, "write-timeout 1 0 before 80E62B", true},
    {"UnwrapKeyEnvironmentAnswerLost", Op::Unwrap, "read-abort 1 0 after 002281B8", true},
    {"UnwrapCommandDropped", Op::Unwrap, "write-abort 1 0 before 002A8086", true},
    {"CreateCheckAnswerLost", Op::Create, "read-timeout 1 0 after 80B0000A", true},
    {"CreateSecondCheckAnswerLost", Op::Create, "read-abort 1 0 after 80B000F2", true},
    {"CreateSelectAnswerLost", Op::Create, "read-timeout 1 0 after 00A40000", true},
    {"CreateBlockDropped", Op::Create, "write-abort 1 0 before 80D6", true},
    {"CreateBlockAnswerLost", Op::Create, "read-timeout 1 0 after 80D6", false},
    {"SetCheckAnswerLost", Op::Set, "read-timeout 1 0 after 80B0", true},
    {"SetBlockDropped", Op::Set, "write-timeout 1 0 before 80D6", true},
    {"SetBlockAnswerLost", Op::Set, "read-abort 1 0 after 80D6", false},
    {"GenerateCheckAnswerLost", Op::Generate, "read-timeout 1 0 after 80B0000A", true},
    {"GenerateKeyEnvironmentAnswerLost", Op::Generate, "read-abort 1 0 after 002201B8", true},
    {"GenerateAnswerLost", Op::Generate, "read-timeout 1 0 after 00460000", false},
    {"DecryptionLost", Op::Decrypt, "read-timeout 1 0 after 002A8086", false},
    {"UnwrappingLost", Op::Unwrap, "read-abort 1 0 after 002A8086", false},
    // The rest of the result comes with GET RESPONSE (00 C0) after the card deciphered.
    {"DecryptionsRestDropped", Op::Decrypt, "write-abort 1 0 before 00C0", false,
     "decipher-split 64"},
    // A generation whose claim went before its generate command chooses its key slot again.
    {"GenerateKeyEnvironmentDropped", Op::Generate, "write-abort 1 0 before 002201B8", true},
    {"GenerateCommandDropped", Op::Generate, "write-timeout 1 0 before 00460000", true},
};

class GlitchedCall : public hmtest::ModuleUserTest,
                     public ::testing::WithParamInterface<std::tuple<GlitchRow, bool>> {
protected:
    const GlitchRow& Row() const { return std::get<0>(GetParam()); }
    bool Beside() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        if (Beside()) {
            std::string why;
            m_ownIpc = hmtest::OwnIpcNamespace(&why);
            if (m_ownIpc.empty()) GTEST_SKIP() << why;
        }
        ModuleUserTest::SetUp();
        if (HasFatalFailure()) return;
        hmtest::AttributeList pub, prv;
        pub.Flags({CKA_TOKEN, CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY})
            .Text(CKA_LABEL, "k")
            .Number(CKA_MODULUS_BITS, 1024)
            .Octets(CKA_PUBLIC_EXPONENT, {1, 0, 1});
        prv.Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP}).Text(CKA_LABEL, "k");
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(f->C_GenerateKeyPair(m_session, &gen, pub.data(), pub.size(), prv.data(),
                                       prv.size(), &m_pub, &m_prv),
                  CKR_OK);
        m_keyId = hmtest::KeyIdOf(f, m_session, m_pub);
        ASSERT_EQ(Create("x", 7, &m_data), CKR_OK);
        if (Beside()) {
            m_b = hmtest::StartKeyPeer(m_ownIpc);
            ASSERT_NE(m_b->Key("prv", "k"), 0u) << "B lists A's key";
        }
    }

    CK_RV Create(const std::string& label, CK_BYTE seed, CK_OBJECT_HANDLE* handle) {
        hmtest::AttributeList t;
        t.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN).Flag(CKA_PRIVATE, CK_FALSE)
            .Text(CKA_LABEL, label).Octets(CKA_VALUE, Value(seed));
        return f->C_CreateObject(m_session, t.data(), t.size(), handle);
    }
    static Bytes Value(CK_BYTE seed) { return Bytes(40, seed); }
    Bytes Public(CK_ATTRIBUTE_TYPE type) { return hmtest::AttrValue(f, m_session, m_pub, type); }
    bool Verifies(const Bytes& message, const Bytes& signature, CK_OBJECT_HANDLE pub) {
        EVP_PKEY* key =
            hmtest::RsaPublic(hmtest::AttrValue(f, m_session, pub, CKA_MODULUS),
                              hmtest::AttrValue(f, m_session, pub, CKA_PUBLIC_EXPONENT));
        const bool ok = key != nullptr && hmtest::RsaVerify(key, EVP_sha256(), message, signature);
        EVP_PKEY_free(key);
        return ok;
    }
    CK_RV Sign(CK_OBJECT_HANDLE prv, const Bytes& message, Bytes* signature) {
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        signature->assign(128, 0);
        CK_ULONG length = signature->size();
        CK_RV rv = f->C_SignInit(m_session, &mech, prv);
        if (rv == CKR_OK)
            rv = f->C_Sign(m_session, const_cast<CK_BYTE*>(message.data()), message.size(),
                           signature->data(), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // Data made with the key's public half, which only its private half gives back.
    Bytes Encrypt(const Bytes& plain) {
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        Bytes cipher(256);
        CK_ULONG length = cipher.size();
        EXPECT_EQ(f->C_EncryptInit(m_session, &mech, m_pub), CKR_OK);
        EXPECT_EQ(f->C_Encrypt(m_session, const_cast<CK_BYTE*>(plain.data()), plain.size(),
                               cipher.data(), &length),
                  CKR_OK);
        cipher.resize(length);
        return cipher;
    }
    CK_RV Decrypt(const Bytes& cipher, Bytes* plain) {
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        plain->assign(256, 0);
        CK_ULONG length = plain->size();
        CK_RV rv = f->C_DecryptInit(m_session, &mech, m_prv);
        if (rv == CKR_OK)
            rv = f->C_Decrypt(m_session, const_cast<CK_BYTE*>(cipher.data()), cipher.size(),
                              plain->data(), &length);
        plain->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // An AES session key unwrapped from the wrapped value; its value once made.
    CK_RV Unwrap(const Bytes& wrapped, Bytes* value) {
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        hmtest::AttributeList t;
        t.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, CKK_AES)
            .Flag(CKA_TOKEN, CK_FALSE).Flag(CKA_SENSITIVE, CK_FALSE).Flag(CKA_EXTRACTABLE);
        CK_OBJECT_HANDLE key = 0;
        const CK_RV rv = f->C_UnwrapKey(m_session, &mech, m_prv,
                                        const_cast<CK_BYTE*>(wrapped.data()), wrapped.size(),
                                        t.data(), t.size(), &key);
        value->clear();
        if (rv == CKR_OK) *value = hmtest::AttrValue(f, m_session, key, CKA_VALUE);
        return rv;
    }
    CK_RV SetValue(CK_BYTE seed) {
        const Bytes value = Value(seed);
        CK_ATTRIBUTE a = {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()};
        return f->C_SetAttributeValue(m_session, m_data, &a, 1);
    }
    CK_RV Generate(const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        hmtest::AttributeList p, q;
        p.Flags({CKA_TOKEN, CKA_VERIFY}).Text(CKA_LABEL, label).Number(CKA_MODULUS_BITS, 1024)
            .Octets(CKA_PUBLIC_EXPONENT, {1, 0, 1});
        q.Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN}).Text(CKA_LABEL, label);
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return f->C_GenerateKeyPair(m_session, &gen, p.data(), p.size(), q.data(), q.size(), pub,
                                    prv);
    }
    // The data object of the label's value, one of them listed; empty when none or more.
    Bytes Listed(const std::string& label) {
        hmtest::AttributeList t;
        t.Number(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, label);
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(m_session, t.data(), t.size()), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(m_session, found, 4, &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(m_session), CKR_OK);
        return count == 1 ? hmtest::AttrValue(f, m_session, found[0], CKA_VALUE) : Bytes{};
    }
    long Count(const std::string& header) {
        const std::string reply = m_token.Control("count " + header);
        return reply.rfind("OK ", 0) == 0 ? std::stol(reply.substr(3)) : -1;
    }

    // Runs the call with the fault armed; beside B, B writes while A's recovery has let the
    // interface go. The call's answer.
    template <class Call>
    CK_RV Glitched(Call call) {
        if (Row().card != nullptr) {
            EXPECT_EQ(m_token.Control(Row().card).rfind("OK", 0), 0u);
        }
        EXPECT_EQ(m_token.Control(std::string("fault ") + Row().fault).rfind("OK", 0), 0u);
        if (Beside()) {
            EXPECT_EQ(m_token.Control("gap " + std::to_string(getpid())), "OK armed");
        }
        std::atomic<bool> done{false};
        CK_RV rv = CKR_GENERAL_ERROR;
        std::thread caller([&] {
            rv = call();
            done = true;
        });
        if (Beside()) {
            // A transfer that failed before its command went out makes the recovery claim the
            // interface again; one whose answer was lost is sent again on the same claim, and
            // the gap never opens.
            hmtest::WaitUntil(
                [&] {
                    const std::string gap = m_token.Control("gapped");
                    return done || (gap.rfind("OK refusing ", 0) == 0 && gap != "OK refusing 0");
                },
                kDeadlineMs);
            if (!done) {
                m_gapped = true;
                EXPECT_EQ(m_b->Ask("mkdata from-b 0").rfind("handle ", 0), 0u);
            }
            EXPECT_EQ(m_token.Control("gap-end"), "OK");
        }
        caller.join();
        m_token.Control("clear-faults");
        return rv;
    }

    std::vector<std::string> m_ownIpc;
    std::unique_ptr<hmtest::KeyPeer> m_b;
    CK_OBJECT_HANDLE m_pub = 0, m_prv = 0, m_data = 0;
    std::string m_keyId;
    bool m_gapped = false;
};

TEST_P(GlitchedCall, BeforeItsCommandCostsNothingAfterItFailsAndNeverSendsItTwice) {
    const GlitchRow& row = Row();
    const CK_RV expected = row.before ? CKR_OK : CKR_DEVICE_ERROR;
    const Bytes message = hmtest::Str("transfer 100 to account 42");
    switch (row.op) {
        case Op::Sign: {
            const long signs = m_token.KeyUses("sign", m_keyId);
            Bytes signature;
            EXPECT_EQ(Glitched([&] { return Sign(m_prv, message, &signature); }), expected);
            EXPECT_EQ(m_token.KeyUses("sign", m_keyId), signs + 1) << "signatures the card made";
            if (row.before) {
                EXPECT_TRUE(Verifies(message, signature, m_pub));
            }
            // The channel is ready for the next call.
            EXPECT_EQ(Sign(m_prv, message, &signature), CKR_OK);
            break;
        }
        case Op::Decrypt:
        case Op::Unwrap: {
            const Bytes secret(16, 0x5C);
            const Bytes cipher = Encrypt(secret);
            const long uses = m_token.KeyUses("decipher", m_keyId);
            Bytes plain;
            EXPECT_EQ(Glitched([&] {
                          return row.op == Op::Decrypt ? Decrypt(cipher, &plain)
                                                       : Unwrap(cipher, &plain);
                      }),
                      expected);
            EXPECT_EQ(m_token.KeyUses("decipher", m_keyId), uses + 1) << "decipherings the card made";
            if (row.before) {
                EXPECT_EQ(plain, secret);
            }
            EXPECT_EQ(Decrypt(cipher, &plain), CKR_OK);
            EXPECT_EQ(plain, secret);
            break;
        }
        case Op::Create: {
            CK_OBJECT_HANDLE made = 0;
            EXPECT_EQ(Glitched([&] { return Create("y", 9, &made); }), expected);
            EXPECT_EQ(Listed("y"), row.before ? Value(9) : Bytes{});
            EXPECT_EQ(Listed("x"), Value(7));
            break;
        }
        case Op::Set: {
            EXPECT_EQ(Glitched([&] { return SetValue(9); }), expected);
            if (row.before) {
                EXPECT_EQ(Listed("x"), Value(9));
            }
            break;
        }
        case Op::Generate: {
            const long generations = Count("00460000");
            CK_OBJECT_HANDLE pub = 0, prv = 0;
            EXPECT_EQ(Glitched([&] { return Generate("g", &pub, &prv); }), expected);
            EXPECT_EQ(Count("00460000"), generations + 1) << "generations the card carried out";
            if (row.before) {
                Bytes signature;
                EXPECT_EQ(Sign(prv, message, &signature), CKR_OK);
                EXPECT_TRUE(Verifies(message, signature, pub));
            } else {
                EXPECT_EQ(hmtest::CountLabelled(f, m_session, "g"), 0u);
            }
            Bytes signature;
            EXPECT_EQ(Sign(m_prv, message, &signature), CKR_OK) << "the old key still signs";
            break;
        }
    }
    // What B wrote meanwhile is on the token, and every write of A's is listed with its value.
    if (m_gapped && (row.op == Op::Create || row.op == Op::Set)) {
        EXPECT_EQ(hmtest::CountLabelled(f, m_session, "from-b"), 1u);
    }
    EXPECT_EQ(m_token.Stat("bad"), 0);
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<GlitchRow, bool>>& p) {
    return std::string(std::get<0>(p.param).name) +
           (std::get<1>(p.param) ? "BesideAnotherState" : "Alone");
}

INSTANTIATE_TEST_SUITE_P(Rows, GlitchedCall,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()), RowName);

}  // namespace
