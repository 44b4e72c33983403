// Every kind of object the module accepts on the token, made by each call that can make it: a
// fresh process (a KeyPeer child) lists each with the attributes its creator reads, also after
// its label changed; a secret key so listed still ciphers and wraps as it did; a fresh process
// destroys them all and the token's room is whole again. What the token cannot keep (a kind, or a
// change of an attribute its block does not hold) is refused by the call and leaves the token as
// it was.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/AttributeList.h"
#include "tests/common/CertFactory.h"
#include "tests/common/ModuleTokenTest.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/RsaTestKey.h"
#include "tests/common/AttributeText.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/p11clients/KeyPeerProcess.h"

namespace {

using hmtest::AttributeList;
using hmtest::Bytes;

std::string Hex(CK_ULONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
    return text;
}

Bytes NumberBytes(CK_ULONG value) {
    const auto* p = reinterpret_cast<const CK_BYTE*>(&value);
    return Bytes(p, p + sizeof value);
}

// The handles (hex) of every object a peer lists.
std::vector<std::string> ListedBy(hmtest::KeyPeer& peer) {
    std::vector<std::string> handles;
    EXPECT_EQ(peer.Ask("findinit"), "rv 0");
    for (size_t before = 0;; before = handles.size()) {
        std::istringstream words(peer.Ask("findnext"));
        std::string rv, code, handle;
        words >> rv >> code;
        EXPECT_EQ(code, "0");
        while (words >> handle) handles.push_back(handle);
        if (code != "0" || handles.size() - before < 64) break;
    }
    EXPECT_EQ(peer.Ask("findfinal"), "rv 0");
    return handles;
}

// The handles (hex) a peer lists, by the class and label it reads of each.
std::map<std::string, std::string> ListedByClassAndLabel(hmtest::KeyPeer& peer) {
    std::map<std::string, std::string> listed;
    for (const std::string& handle : ListedBy(peer))
        listed[peer.Ask("attr " + handle + " 0") + peer.Ask("attr " + handle + " 3")] =
            Hex(std::stoul(handle, nullptr, 16));
    return listed;
}

// A secret key type: the mechanism that generates it, the value length the tests give it and
// the cipher it runs (0: none; a generic secret only holds its value).
struct SecretType {
    const char* name;
    CK_KEY_TYPE type;
    CK_MECHANISM_TYPE generate;
    CK_ULONG length;
    CK_MECHANISM_TYPE cipher;
};
constexpr SecretType kSecretTypes[] = {
    {"generic", CKK_GENERIC_SECRET, CKM_GENERIC_SECRET_KEY_GEN, 20, 0},
    {"rc2", CKK_RC2, CKM_RC2_KEY_GEN, 16, CKM_RC2_ECB},
    {"rc4", CKK_RC4, CKM_RC4_KEY_GEN, 16, CKM_RC4},
    {"des", CKK_DES, CKM_DES_KEY_GEN, 8, CKM_DES_ECB},
    {"des3", CKK_DES3, CKM_DES3_KEY_GEN, 24, CKM_DES3_ECB},
    {"aes", CKK_AES, CKM_AES_KEY_GEN, 16, CKM_AES_ECB},
    // The token's own ciphers; SSF33 keys are generated under the key type's own number.
    {"ssf33", CKK_SSF33, CKK_SSF33, SSF33_KEY_LEN, CKM_SSF33_ECB},
    {"scb2", CKK_SCB2, CKM_SCB2_KEY_ANNOUNCE, SCB2_KEY_LEN, CKM_SCB2_ECB},
};

// What a process reads of an object: every attribute a client may ask of one of these kinds.
constexpr CK_ATTRIBUTE_TYPE kCompared[] = {
    CKA_CLASS,          CKA_TOKEN,          CKA_PRIVATE,      CKA_LABEL,
    CKA_APPLICATION,    CKA_VALUE,          CKA_OBJECT_ID,    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,         CKA_SERIAL_NUMBER,  CKA_SUBJECT,      CKA_KEY_TYPE,
    CKA_ID,             CKA_SENSITIVE,      CKA_ENCRYPT,      CKA_DECRYPT,
    CKA_WRAP,           CKA_UNWRAP,         CKA_SIGN,         CKA_SIGN_RECOVER,
    CKA_VERIFY,         CKA_VERIFY_RECOVER, CKA_DERIVE,       CKA_START_DATE,
    CKA_END_DATE,       CKA_MODULUS,        CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT,
    CKA_VALUE_LEN,      CKA_EXTRACTABLE,    CKA_LOCAL,        CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE,   CKA_TRUSTED,      CKA_KEY_INDEX,
    CKA_CONTAINER_NAME, CKA_WRAP_WITH_TRUSTED, CKA_ALWAYS_AUTHENTICATE, CKA_CHECK_VALUE,
};

// One object this process made, as a fresh process must find it.
struct Made {
    std::string label;
    CK_OBJECT_HANDLE handle;
    const SecretType* secret;  // null for any other kind
};

// The calls that put objects on the token.
enum class Call { Create, Generate, Unwrap };

std::string CallName(Call call) {
    switch (call) {
        case Call::Create: return "CreateObject";
        case Call::Generate: return "GenerateKeyAndPair";
        case Call::Unwrap: return "UnwrapKey";
    }
    return "";
}

void PrintTo(Call call, std::ostream* out) { *out << CallName(call); }

class TokenObjectKindsTest : public hmtest::ModuleTokenTest {
protected:
    void SetUp() override {
        ModuleTokenTest::SetUp();
        if (HasFatalFailure()) return;
        m_session = hmtest::OpenUserSession(f, hmtest::TestUserPin().c_str());
        ASSERT_NE(m_session, 0u);
    }

    // An attribute as a KeyPeer answers "attr": "rv 0 VALUE" or "rv CODE".
    std::string Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        return hmtest::AttributeText(f, m_session, object, type);
    }

    // The key a fresh process lists an object by.
    std::string ClassAndLabel(CK_OBJECT_HANDLE object) {
        return Read(object, CKA_CLASS) + Read(object, CKA_LABEL);
    }

    // The token's free public and private room.
    std::pair<CK_ULONG, CK_ULONG> FreeRoom() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f->C_GetTokenInfo(m_slot, &info), CKR_OK);
        return {info.ulFreePublicMemory, info.ulFreePrivateMemory};
    }

    // Every object this process lists.
    std::vector<CK_OBJECT_HANDLE> Listed() {
        std::vector<CK_OBJECT_HANDLE> found(256);
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(m_session, nullptr, 0), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(m_session, found.data(), found.size(), &count), CKR_OK);
        f->C_FindObjectsFinal(m_session);
        found.resize(count);
        return found;
    }

    // The common attributes of every object made here: on the token, labelled, with an id.
    static AttributeList Named(CK_OBJECT_CLASS cls, const std::string& label) {
        AttributeList a;
        a.Number(CKA_CLASS, cls).Flag(CKA_TOKEN).Text(CKA_LABEL, label).Text(CKA_ID, "id-" + label);
        return a;
    }

    CK_RV SetFlag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_BBOOL value) {
        return SetValue(object, type, &value, 1);
    }
    CK_RV SetValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, const void* value,
                   CK_ULONG length) {
        CK_ATTRIBUTE a = {type, const_cast<void*>(value), length};
        return f->C_SetAttributeValue(m_session, object, &a, 1);
    }

    CK_OBJECT_HANDLE Create(AttributeList tmpl) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(m_session, tmpl.data(), tmpl.size(), &h), CKR_OK);
        return h;
    }

    // One single-part encryption or decryption in this process; empty when it fails.
    Bytes Crypt(bool encrypt, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& in) {
        Bytes out(in.size() + 256);
        CK_ULONG length = out.size();
        auto* data = const_cast<CK_BYTE*>(in.data());
        const CK_RV rv =
            encrypt ? f->C_EncryptInit(m_session, &mech, key) : f->C_DecryptInit(m_session, &mech, key);
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(encrypt ? f->C_Encrypt(m_session, data, in.size(), out.data(), &length)
                          : f->C_Decrypt(m_session, data, in.size(), out.data(), &length),
                  CKR_OK);
        out.resize(rv == CKR_OK ? length : 0);
        return out;
    }
    // The bytes sealed with PKCS#1 under the RSA wrapping key, as a client wraps a key's value.
    Bytes Seal(const Bytes& value) {
        return Crypt(true, {CKM_RSA_PKCS, nullptr, 0}, m_wrapPub, value);
    }

    // A generated RSA pair whose public half wraps and private half unwraps.
    void WrappingPair(const std::string& label) {
        AttributeList pub = Named(CKO_PUBLIC_KEY, label + "-pub");
        AttributeList prv = Named(CKO_PRIVATE_KEY, label + "-prv");
        CK_BYTE exponent[] = {1, 0, 1};
        pub.Flags({CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY}).Number(CKA_MODULUS_BITS, 1024)
            .Add(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
        prv.Flags({CKA_PRIVATE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN});
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(f->C_GenerateKeyPair(m_session, &gen, pub.data(), pub.size(), prv.data(),
                                       prv.size(), &m_wrapPub, &m_wrapPrv),
                  CKR_OK);
        m_made.push_back({label + "-pub", m_wrapPub, nullptr});
        m_made.push_back({label + "-prv", m_wrapPrv, nullptr});
    }

    // An SM2 pair generated on the token; its private half unwraps when asked.
    CK_OBJECT_HANDLE GeneratedSm2Pair(const std::string& label, bool unwraps) {
        AttributeList pub = Named(CKO_PUBLIC_KEY, label + "-pub");
        AttributeList prv = Named(CKO_PRIVATE_KEY, label + "-prv");
        pub.Flags({CKA_ENCRYPT, CKA_VERIFY});
        prv.Flags({CKA_PRIVATE, CKA_DECRYPT, CKA_SIGN}).Flag(CKA_UNWRAP, unwraps);
        CK_MECHANISM gen = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
        EXPECT_EQ(f->C_GenerateKeyPair(m_session, &gen, pub.data(), pub.size(), prv.data(),
                                       prv.size(), &pubKey, &prvKey),
                  CKR_OK);
        m_made.push_back({label + "-pub", pubKey, nullptr});
        m_made.push_back({label + "-prv", prvKey, nullptr});
        return prvKey;
    }

    // An SM2 pair made by OpenSSL, imported with C_CreateObject, or with C_UnwrapKey under the
    // SM2 key `unwrapping` (which makes the public half with the private half's label and id).
    void ImportedSm2Pair(const std::string& label, CK_OBJECT_HANDLE unwrapping = 0) {
        hmtest::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        Bytes point(65), scalar(32);
        size_t pointLength = 0;
        BIGNUM* d = nullptr;
        ASSERT_TRUE(key && EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                           point.data(), point.size(),
                                                           &pointLength) > 0 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) > 0);
        BN_bn2binpad(d, scalar.data(), 32);
        BN_clear_free(d);
        if (unwrapping != 0) {
            AttributeList prv = Named(CKO_PRIVATE_KEY, label);
            prv.Number(CKA_KEY_TYPE, CKK_SM2).Flags({CKA_PRIVATE, CKA_DECRYPT, CKA_SIGN});
            hmtest::Pkey to(hmtest::Sm2Public(hmtest::Hex(Read(unwrapping, CKA_MODULUS).substr(5))));
            const Bytes envelope =
                hmtest::Sm2Envelope(to.get(), hmtest::Cat(Bytes(point.begin() + 1, point.end()), scalar));
            CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
            CK_OBJECT_HANDLE prvKey = 0;
            ASSERT_EQ(f->C_UnwrapKey(m_session, &sm2, unwrapping, const_cast<CK_BYTE*>(envelope.data()),
                                     envelope.size(), prv.data(), prv.size(), &prvKey),
                      CKR_OK);
            CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
            CK_ATTRIBUTE find[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
            CK_OBJECT_HANDLE pubKey = 0;
            CK_ULONG count = 0;
            ASSERT_EQ(f->C_FindObjectsInit(m_session, find, 2), CKR_OK);
            EXPECT_EQ(f->C_FindObjects(m_session, &pubKey, 1, &count), CKR_OK);
            EXPECT_EQ(f->C_FindObjectsFinal(m_session), CKR_OK);
            ASSERT_EQ(count, 1u) << "the public half";
            m_made.push_back({label, pubKey, nullptr});
            m_made.push_back({label, prvKey, nullptr});
            return;
        }
        AttributeList pub = Named(CKO_PUBLIC_KEY, label + "-pub");
        AttributeList prv = Named(CKO_PRIVATE_KEY, label + "-prv");
        pub.Number(CKA_KEY_TYPE, CKK_SM2).Flags({CKA_ENCRYPT, CKA_VERIFY}).Octets(CKA_MODULUS, point);
        prv.Number(CKA_KEY_TYPE, CKK_SM2).Flags({CKA_PRIVATE, CKA_DECRYPT, CKA_SIGN})
            .Octets(CKA_MODULUS, point).Octets(CKA_PRIVATE_EXPONENT, scalar);
        m_made.push_back({label + "-pub", Create(pub), nullptr});
        m_made.push_back({label + "-prv", Create(prv), nullptr});
    }

    // A secret key of the type, private (as every token secret key is), made by the call.
    void MakeSecret(const SecretType& t, Call call, const std::string& label) {
        AttributeList tmpl = Named(CKO_SECRET_KEY, label);
        tmpl.Number(CKA_KEY_TYPE, t.type).Flags({CKA_PRIVATE, CKA_EXTRACTABLE});
        if (t.cipher != 0) tmpl.Flags({CKA_ENCRYPT, CKA_DECRYPT});
        Bytes value(t.length);
        for (size_t i = 0; i < value.size(); ++i) value[i] = CK_BYTE(0x31 + 7 * i + t.length);
        CK_OBJECT_HANDLE h = 0;
        if (call == Call::Create) {
            h = Create(tmpl.Octets(CKA_VALUE, value));
        } else if (call == Call::Generate) {
            CK_MECHANISM gen = {t.generate, nullptr, 0};
            EXPECT_EQ(f->C_GenerateKey(m_session, &gen, tmpl.data(), tmpl.size(), &h), CKR_OK);
        } else {
            CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
            Bytes wrapped = Seal(value);
            EXPECT_EQ(f->C_UnwrapKey(m_session, &rsa, m_wrapPrv, wrapped.data(), wrapped.size(),
                                     tmpl.data(), tmpl.size(), &h),
                      CKR_OK);
        }
        EXPECT_NE(h, 0u) << label;
        m_made.push_back({label, h, &t});
    }

    void MakeByCall(Call call) {
        switch (call) {
            case Call::Create: {
                // A data object has no CKA_ID.
                AttributeList data;
                data.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN).Text(CKA_LABEL, "data-public");
                m_made.push_back({"data-public", Create(data.Flag(CKA_PRIVATE, CK_FALSE)
                                                            .Text(CKA_APPLICATION, "kinds")
                                                            .Text(CKA_VALUE, "open value")),
                                  nullptr});
                data = AttributeList();
                data.Number(CKA_CLASS, CKO_DATA).Flags({CKA_TOKEN, CKA_PRIVATE})
                    .Text(CKA_LABEL, "data-private").Text(CKA_VALUE, "hidden value");
                m_made.push_back({"data-private", Create(data), nullptr});
                // The two labels the store keeps in fixed entries of the public area.
                for (const char* fixed : {"3AEBAB25", "3AEBAB26"}) {
                    const std::string label(fixed, 9);  // with its NUL
                    data = AttributeList();
                    data.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN).Flag(CKA_PRIVATE, CK_FALSE)
                        .Text(CKA_LABEL, label).Text(CKA_VALUE, "fixed entry");
                    m_made.push_back({label, Create(data), nullptr});
                }
                for (const bool hidden : {false, true}) {
                    const std::string label = hidden ? "cert-x509-private" : "cert-x509";
                    const std::vector<uint8_t> der = testcerts::MakeCert({});
                    AttributeList cert = Named(CKO_CERTIFICATE, label);
                    cert.Number(CKA_CERTIFICATE_TYPE, CKC_X_509).Flag(CKA_PRIVATE, hidden)
                        .Add(CKA_VALUE, der.data(), der.size());
                    m_made.push_back({label, Create(cert), nullptr});
                }
                ImportedSm2Pair("sm2-imported");
                WrappingPair("rsa-wrapping");
                break;
            }
            case Call::Generate:
                WrappingPair("rsa-generated");
                GeneratedSm2Pair("sm2-generated", false);
                break;
            case Call::Unwrap:
                WrappingPair("rsa-unwrapping");
                ImportedSm2Pair("sm2-unwrapped", GeneratedSm2Pair("sm2-unwrapping", true));
                break;
        }
        if (HasFatalFailure()) return;
        const char* suffix = call == Call::Create ? "-value" : call == Call::Generate ? "-generated"
                                                                                       : "-unwrapped";
        for (const SecretType& t : kSecretTypes) MakeSecret(t, call, std::string(t.name) + suffix);
    }

    // A fresh process lists every object made here with the attributes this process reads; it
    // ciphers with each secret key as this process does, and wraps each under the RSA key.
    void ExpectFreshProcessLists() {
        auto peer = hmtest::StartKeyPeer();
        const std::map<std::string, std::string> listed = ListedByClassAndLabel(*peer);
        const auto wrapper = listed.find(ClassAndLabel(m_wrapPub));
        for (const Made& m : m_made) {
            SCOPED_TRACE(m.label);
            const auto it = listed.find(ClassAndLabel(m.handle));
            if (it == listed.end()) {
                ADD_FAILURE() << "not listed by a fresh process";
                continue;
            }
            const std::string& h = it->second;
            for (CK_ATTRIBUTE_TYPE type : kCompared)
                EXPECT_EQ(peer->Ask("attr " + h + " " + Hex(type)), Read(m.handle, type))
                    << "attribute 0x" << Hex(type);
            if (m.secret == nullptr) continue;
            if (m.secret->cipher != 0) {
                const Bytes plain = hmtest::Str("thirty-two bytes of plain text!!");
                // RC2 takes its effective bits.
                Bytes param = m.secret->cipher == CKM_RC2_ECB ? NumberBytes(128) : Bytes();
                const CK_MECHANISM own = {m.secret->cipher, param.empty() ? nullptr : param.data(),
                                          param.size()};
                const std::string mech =
                    Hex(m.secret->cipher) + " " + h + " " + hmtest::ToHex(param);
                const std::string cipher = hmtest::ToHex(Crypt(true, own, m.handle, plain));
                EXPECT_EQ(peer->Ask("encinit " + mech), "rv 0");
                EXPECT_EQ(peer->Ask("encrypt " + hmtest::ToHex(plain)), "rv 0 " + cipher);
                EXPECT_EQ(peer->Ask("decinit " + mech), "rv 0");
                EXPECT_EQ(peer->Ask("decrypt " + cipher), "rv 0 " + hmtest::ToHex(plain));
            }
            ASSERT_NE(wrapper, listed.end());
            const std::string wrapped =
                peer->Ask("wrap " + Hex(CKM_RSA_PKCS) + " " + wrapper->second + " " + h);
            ASSERT_EQ(wrapped.rfind("rv 0 ", 0), 0u) << wrapped;
            const Bytes value =
                Crypt(false, {CKM_RSA_PKCS, nullptr, 0}, m_wrapPrv, hmtest::Hex(wrapped.substr(5)));
            EXPECT_EQ("rv 0 " + hmtest::ToHex(value), Read(m.handle, CKA_VALUE)) << "wrapped value";
        }
    }

    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_wrapPub = 0, m_wrapPrv = 0;
    std::vector<Made> m_made;
};

class MadeByEachCall : public TokenObjectKindsTest, public ::testing::WithParamInterface<Call> {};

TEST_P(MadeByEachCall, AFreshProcessListsEachAsMadeAndRelabelledThenDestroysIt) {
    const auto roomBefore = FreeRoom();
    MakeByCall(GetParam());
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("as made");
        ExpectFreshProcessLists();
    }
    // An X.509 certificate's label is fixed (only its id, issuer and serial number change): its
    // id changes instead.
    for (Made& m : m_made) {
        const std::string renamed = m.label + "-renamed";
        CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>(renamed.data()), CK_ULONG(renamed.size())};
        const bool certificate =
            Read(m.handle, CKA_CLASS) == "rv 0 " + hmtest::ToHex(NumberBytes(CKO_CERTIFICATE));
        if (certificate) {
            ASSERT_EQ(f->C_SetAttributeValue(m_session, m.handle, &a, 1), CKR_ATTRIBUTE_READ_ONLY);
            a.type = CKA_ID;
        }
        ASSERT_EQ(f->C_SetAttributeValue(m_session, m.handle, &a, 1), CKR_OK) << m.label;
        if (!certificate) m.label = renamed;
    }
    {
        SCOPED_TRACE("relabelled");
        ExpectFreshProcessLists();
    }
    // A fresh process destroys every object: none is left here, nor any of its room.
    auto peer = hmtest::StartKeyPeer();
    for (const std::string& h : ListedBy(*peer)) EXPECT_EQ(peer->Ask("destroy " + h), "rv 0") << h;
    EXPECT_EQ(Listed().size(), 0u);
    EXPECT_EQ(FreeRoom(), roomBefore);
}

INSTANTIATE_TEST_SUITE_P(TokenObjectKinds, MadeByEachCall,
                         ::testing::Values(Call::Create, Call::Generate, Call::Unwrap),
                         [](const ::testing::TestParamInfo<Call>& info) {
                             return CallName(info.param);
                         });

// What the token cannot keep, and templates no key can come of, are refused by the call that would
// store them, with the code that says why, and nothing of them reaches the token: its room stays
// as it was, no process lists them, and the refusal comes before any command but those a row
// needs to find out.
// An attribute the token block does not hold keeps, on a token object, the value it has (an
// empty one too, and a change to an empty value is a change), here and in a fresh process.
TEST_F(TokenObjectKindsTest, WhatTheTokenCannotKeepIsRefusedAndLeavesTheTokenAsItWas) {
    WrappingPair("rsa-wrapping");
    MakeSecret(kSecretTypes[5], Call::Create, "aes-kept");
    ASSERT_FALSE(HasFailure());
    const CK_OBJECT_HANDLE aes = m_made.back().handle;
    const auto roomBefore = FreeRoom();
    const size_t listedBefore = Listed().size();
    // The attributes no token block holds, as they read before the rows.
    const std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE> unkept[] = {
        {aes, CKA_CHECK_VALUE},           {aes, CKA_WRAP_TEMPLATE},
        {aes, CKA_UNWRAP_TEMPLATE},       {aes, CKA_WRAP_WITH_TRUSTED},
        {m_wrapPrv, CKA_UNWRAP_TEMPLATE}, {m_wrapPrv, CKA_ALWAYS_AUTHENTICATE},
    };
    std::map<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>, std::string> unkeptBefore;
    for (const auto& u : unkept) unkeptBefore[u] = Read(u.first, u.second);
    auto before = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        return unkeptBefore[std::make_pair(object, type)];
    };
    // Empty and not: the rows below change each from and to an empty value.
    EXPECT_EQ(before(aes, CKA_CHECK_VALUE), "rv 0 ");
    EXPECT_EQ(before(aes, CKA_WRAP_TEMPLATE), "rv 0 ");
    EXPECT_EQ(before(aes, CKA_WRAP_WITH_TRUSTED), "rv 0 00");
    EXPECT_EQ(before(m_wrapPrv, CKA_ALWAYS_AUTHENTICATE), "rv 0 00");
    CK_KEY_TYPE aesType = CKK_AES;
    const CK_ATTRIBUTE wanted[] = {{CKA_KEY_TYPE, &aesType, sizeof aesType}};
    const CK_BYTE checkValue[] = {0x8A, 0x3F, 0x11};
    hmtest::RsaTestKey rsa(1024);
    const Bytes value(16, 0x5A);
    auto secret = [&](CK_KEY_TYPE type, CK_BBOOL isPrivate) {
        AttributeList t = Named(CKO_SECRET_KEY, "refused");
        return t.Number(CKA_KEY_TYPE, type).Flag(CKA_PRIVATE, isPrivate);
    };
    auto create = [&](AttributeList t) {
        CK_OBJECT_HANDLE h = 0;
        return f->C_CreateObject(m_session, t.data(), t.size(), &h);
    };
    // A pair asked of C_GenerateKeyPair: the class each template names, and for RSA the modulus
    // size and the key type the public template names (0: none).
    struct PairAsk {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, prvClass = CKO_PRIVATE_KEY;
        CK_ULONG bits = 1024;
        CK_KEY_TYPE keyType = 0;
    };
    auto pair = [&](const PairAsk& ask) {
        AttributeList pub = Named(ask.pubClass, "refused"), prv = Named(ask.prvClass, "refused");
        prv.Flags({CKA_PRIVATE, CKA_SIGN});
        if (ask.mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            CK_BYTE exponent[] = {1, 0, 1};
            pub.Number(CKA_MODULUS_BITS, ask.bits).Add(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
        }
        if (ask.keyType != 0) pub.Number(CKA_KEY_TYPE, ask.keyType);
        CK_MECHANISM gen = {ask.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE h1 = 0, h2 = 0;
        return f->C_GenerateKeyPair(m_session, &gen, pub.data(), pub.size(), prv.data(), prv.size(),
                                    &h1, &h2);
    };
    PairAsk rsaPair{CKM_RSA_PKCS_KEY_PAIR_GEN};
    const struct {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
        // The row's call goes to the token: the import chooses a key slot before the token
        // refuses the key, it decrypts a wrapped value there, or the change it accepts is
        // written. Every other row is refused before the token is asked.
        bool asksTheToken = false;
    } rows[] = {
        {"RSA public key by value (the token's key slots take none)",
         [&] {
             AttributeList t = Named(CKO_PUBLIC_KEY, "refused");
             t.Number(CKA_KEY_TYPE, CKK_RSA);
             for (const CK_ATTRIBUTE& a : rsa.Public()) t.Add(a.type, a.pValue, a.ulValueLen);
             return create(t);
         },
         CKR_FUNCTION_NOT_SUPPORTED, true},
        {"RSA private key by value",
         [&] {
             AttributeList t = Named(CKO_PRIVATE_KEY, "refused");
             t.Number(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_PRIVATE);
             for (const CK_ATTRIBUTE& a : rsa.Private()) t.Add(a.type, a.pValue, a.ulValueLen);
             return create(t);
         },
         CKR_FUNCTION_NOT_SUPPORTED, true},
        {"attribute certificate",
         [&] {
             AttributeList t = Named(CKO_CERTIFICATE, "refused");
             return create(t.Number(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT).Octets(CKA_VALUE, value));
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public secret key (its value would be readable without a PIN)",
         [&] { return create(secret(CKK_AES, CK_FALSE).Octets(CKA_VALUE, value)); },
         CKR_TEMPLATE_INCONSISTENT},
        {"secret key of a type without a class",
         [&] { return create(secret(CKK_DES2, CK_TRUE).Octets(CKA_VALUE, value)); },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"secret key of a type without a class, generated",
         [&] {
             AttributeList t = secret(CKK_DES2, CK_TRUE);
             CK_MECHANISM gen = {CKM_DES2_KEY_GEN, nullptr, 0};
             CK_OBJECT_HANDLE h = 0;
             return f->C_GenerateKey(m_session, &gen, t.data(), t.size(), &h);
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"secret key of a type without a class, unwrapped",
         [&] {
             CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
             Bytes wrapped = Seal(value);
             AttributeList t = secret(CKK_DES2, CK_TRUE);
             CK_OBJECT_HANDLE h = 0;
             return f->C_UnwrapKey(m_session, &rsaPkcs, m_wrapPrv, wrapped.data(), wrapped.size(),
                                   t.data(), t.size(), &h);
         },
         CKR_ATTRIBUTE_TYPE_INVALID, true},
        {"key pair whose public template names the private class",
         [&] {
             PairAsk ask = rsaPair;
             ask.pubClass = CKO_PRIVATE_KEY;
             return pair(ask);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"SM2 key pair whose private template names the public class",
         [&] {
             PairAsk ask{CKM_SM2_KEY_PAIR_GEN};
             ask.prvClass = CKO_PUBLIC_KEY;
             return pair(ask);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA key pair of the SM2 key type",
         [&] {
             PairAsk ask = rsaPair;
             ask.keyType = CKK_SM2;
             return pair(ask);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA modulus of 100 bits",
         [&] {
             PairAsk ask = rsaPair;
             ask.bits = 100;
             return pair(ask);
         },
         CKR_KEY_SIZE_RANGE},
        {"RSA modulus of 4096 bits",
         [&] {
             PairAsk ask = rsaPair;
             ask.bits = 4096;
             return pair(ask);
         },
         CKR_KEY_SIZE_RANGE},
        {"AES value of 5 bytes",
         [&] { return create(secret(CKK_AES, CK_TRUE).Octets(CKA_VALUE, Bytes(5, 0x5A))); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES value of 16 bytes",
         [&] { return create(secret(CKK_DES, CK_TRUE).Octets(CKA_VALUE, value)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES3 value of 16 bytes",
         [&] { return create(secret(CKK_DES3, CK_TRUE).Octets(CKA_VALUE, value)); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret key without a value", [&] { return create(secret(CKK_AES, CK_TRUE)); },
         CKR_TEMPLATE_INCOMPLETE},
        {"AES key generated of 5 bytes",
         [&] {
             AttributeList t = secret(CKK_AES, CK_TRUE);
             t.Number(CKA_VALUE_LEN, 5);
             CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
             CK_OBJECT_HANDLE h = 0;
             return f->C_GenerateKey(m_session, &gen, t.data(), t.size(), &h);
         },
         CKR_KEY_SIZE_RANGE},
        {"AES key unwrapped from 5 bytes",
         [&] {
             CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
             Bytes wrapped = Seal(Bytes(5, 0x5A));
             AttributeList t = secret(CKK_AES, CK_TRUE);
             CK_OBJECT_HANDLE h = 0;
             return f->C_UnwrapKey(m_session, &rsaPkcs, m_wrapPrv, wrapped.data(), wrapped.size(),
                                   t.data(), t.size(), &h);
         },
         CKR_WRAPPED_KEY_INVALID, true},
        {"mechanism object",
         [&] { return create(Named(CKO_MECHANISM, "refused")); }, CKR_TEMPLATE_INCONSISTENT},
        {"wrap-with-trusted set on a token secret key",
         [&] { return SetFlag(aes, CKA_WRAP_WITH_TRUSTED, CK_TRUE); }, CKR_ATTRIBUTE_READ_ONLY},
        {"always-authenticate set on a token private key",
         [&] { return SetFlag(m_wrapPrv, CKA_ALWAYS_AUTHENTICATE, CK_TRUE); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"wrap-with-trusted set to the value it holds",
         [&] { return SetFlag(aes, CKA_WRAP_WITH_TRUSTED, CK_FALSE); }, CKR_OK, true},
        {"check value set on a token secret key (it holds none)",
         [&] { return SetValue(aes, CKA_CHECK_VALUE, checkValue, sizeof checkValue); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"wrap template set on a token secret key",
         [&] { return SetValue(aes, CKA_WRAP_TEMPLATE, wanted, sizeof wanted); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"unwrap template set on a token secret key",
         [&] { return SetValue(aes, CKA_UNWRAP_TEMPLATE, wanted, sizeof wanted); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"unwrap template set on a token private key",
         [&] { return SetValue(m_wrapPrv, CKA_UNWRAP_TEMPLATE, wanted, sizeof wanted); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"wrap-with-trusted set to an empty value",
         [&] { return SetValue(aes, CKA_WRAP_WITH_TRUSTED, nullptr, 0); }, CKR_ATTRIBUTE_READ_ONLY},
        {"empty wrap template set, the value it holds",
         [&] { return SetValue(aes, CKA_WRAP_TEMPLATE, nullptr, 0); }, CKR_OK, true},
        {"empty check value set, the value it holds",
         [&] { return SetValue(aes, CKA_CHECK_VALUE, nullptr, 0); }, CKR_OK, true},
        {"copy of a token object",
         [&] {
             CK_OBJECT_HANDLE h = 0;
             return f->C_CopyObject(m_session, m_wrapPub, nullptr, 0, &h);
         },
         CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const long commands = m_token.Stat("commands");
        EXPECT_EQ(row.call(), row.expected);
        if (!row.asksTheToken) {
            EXPECT_EQ(m_token.Stat("commands"), commands) << "sent to the token";
        }
        EXPECT_EQ(FreeRoom(), roomBefore);
        EXPECT_EQ(Listed().size(), listedBefore);
    }
    auto peer = hmtest::StartKeyPeer();
    EXPECT_EQ(ListedBy(*peer).size(), listedBefore) << "listed by a fresh process";
    // Each keeps its value here and for the fresh process.
    const std::map<std::string, std::string> listed = ListedByClassAndLabel(*peer);
    for (const auto& u : unkept) {
        SCOPED_TRACE("attribute 0x" + Hex(u.second) +
                     (u.first == aes ? " of the AES key" : " of the RSA key"));
        EXPECT_EQ(Read(u.first, u.second), unkeptBefore[u]);
        const auto it = listed.find(ClassAndLabel(u.first));
        ASSERT_NE(it, listed.end());
        EXPECT_EQ(peer->Ask("attr " + it->second + " " + Hex(u.second)), unkeptBefore[u])
            << "read by a fresh process";
    }
}

}  // namespace
