// C_Login with a device fault at each command it sends, through the module and a fresh
// virtual token: the login state a caller sees always matches the answer it got. An error
// leaves the session public, with no private object to find or use; CKR_OK means the private
// key is there and signs. Every use of a token key whose answer is lost answers a device error.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/ObjectAttributes.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

using hmtest::Bytes;

const std::string kPin = "730518";
char kLabel[] = "login-fault-key";

class LoginFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.Start(&error)) << error;
        m_token.Control("buttons auto-ok");
        f = hmtest::ModuleFunctions(HM_MODULE_PATH);
        ASSERT_NE(f, nullptr) << dlerror();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(FindSlot());
    }
    void TearDown() override {
        if (f != nullptr) f->C_Finalize(nullptr);
    }

    // The token's slot; a fault may have made the token leave and come back meanwhile.
    bool FindSlot() { return hmtest::WaitForTokenSlot(f, &m_slot); }
    CK_SESSION_HANDLE Open() {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        if (rv != CKR_OK && FindSlot()) {
            rv = f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        }
        EXPECT_EQ(rv, CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h) {
        std::string copy = kPin;
        return f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size());
    }
    long Commands() { return m_token.Stat("commands"); }
    // Unplugs and re-plugs the token: the module forgets its mirror of the token's areas, so
    // the next login reads the private area from the token again.
    bool Replug() {
        m_token.Control("unplug");
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            CK_ULONG count = 1;
            gone = f->C_GetSlotList(CK_TRUE, &m_slot, &count) == CKR_OK && count == 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_token.Control("plug");
        return gone && FindSlot();
    }

    void MakeKey() {
        CK_SESSION_HANDLE h = Open();
        ASSERT_EQ(Login(h), CKR_OK);
        CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
        ASSERT_EQ(hmtest::RsaKeyPairRequest(kLabel, 1024, false).Generate(f, h, &pubKey, &prvKey),
                  CKR_OK);
        ASSERT_EQ(f->C_Logout(h), CKR_OK);
        ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
    }

    // What the session can do after the login: its state, the private key found, a signature.
    struct Seen {
        CK_STATE state = 0;
        CK_ULONG keys = 0;
        CK_RV sign = CKR_GENERAL_ERROR;
    };
    Seen Look(CK_SESSION_HANDLE h) {
        Seen seen;
        CK_SESSION_INFO info{};
        if (f->C_GetSessionInfo(h, &info) == CKR_OK) seen.state = info.state;
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_LABEL, kLabel, sizeof kLabel - 1}};
        CK_OBJECT_HANDLE key = 0;
        if (f->C_FindObjectsInit(h, tmpl, 2) == CKR_OK) {
            f->C_FindObjects(h, &key, 1, &seen.keys);
            f->C_FindObjectsFinal(h);
        }
        if (seen.keys == 1) {
            CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            CK_BYTE data[16] = {1, 2, 3}, signature[256];
            CK_ULONG length = sizeof signature;
            seen.sign = f->C_SignInit(h, &mechanism, key);
            if (seen.sign == CKR_OK) seen.sign = f->C_Sign(h, data, sizeof data, signature, &length);
        }
        return seen;
    }

    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID m_slot = 0;
};

TEST_F(LoginFaultTest, StateMatchesTheAnswerWithAFaultAtEachCommand) {
    MakeKey();
    // The commands of one clean login after a re-plug, the private area read among them.
    ASSERT_TRUE(Replug());
    CK_SESSION_HANDLE h = Open();
    long before = Commands();
    ASSERT_EQ(Login(h), CKR_OK);
    const long perLogin = Commands() - before;
    ASSERT_GT(perLogin, 0);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(h), CKR_OK);

    int failedLogins = 0, okLogins = 0;
    for (const char* fault : {"bad-csw", "empty-answer", "read-timeout"}) {
        for (long skip = 0; skip <= perLogin + 1; ++skip) {
            SCOPED_TRACE(std::string(fault) + " after " + std::to_string(skip));
            ASSERT_TRUE(Replug());
            h = Open();
            m_token.Control("fault " + std::string(fault) + " 1 " + std::to_string(skip));
            const CK_RV rv = Login(h);
            m_token.Control("clear-faults");
            const Seen seen = Look(h);
            if (rv == CKR_OK) {
                ++okLogins;
                EXPECT_EQ(seen.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
                EXPECT_EQ(seen.keys, 1u) << "logged in without the private key";
                EXPECT_EQ(seen.sign, CKR_OK);
                f->C_Logout(h);
            } else {
                ++failedLogins;
                EXPECT_NE(seen.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS))
                    << "login answered 0x" << std::hex << rv << " and left the user logged in";
                EXPECT_EQ(seen.keys, 0u) << "login answered 0x" << std::hex << rv;
            }
            f->C_CloseSession(h);
        }
    }
    // Both kinds of answer occurred: the faults hit the login's commands.
    EXPECT_GT(failedLogins, 0);
    EXPECT_GT(okLogins, 0);
}

// Every use of a token key whose answer is lost after the command that uses the key reached the
// token: the token carried the command out once, the caller hears of a device error (never a
// general one, nor the answer of another try), and the next call uses the key once and succeeds.
enum class KeyUse {
    RsaSign, RsaSignFinal, RsaSignRaw, RsaSignRecover, RsaDecrypt, RsaUnwrap,
    Sm2Sign, Sm2Decrypt, Sm2Encrypt, Sm2Unwrap,
};

struct KeyUseRow {
    const char* name;
    KeyUse use;
    const char* command;  // header of the command that uses the key
};

void PrintTo(const KeyUseRow& row, std::ostream* out) { *out << row.name; }

class KeyUseFaultTest : public LoginFaultTest, public ::testing::WithParamInterface<KeyUseRow> {
protected:
    bool Sm2() const { return GetParam().use >= KeyUse::Sm2Sign; }

    // The session, logged in, with the row's key pair and what its use takes.
    void Prepare() {
        m_session = Open();
        ASSERT_EQ(Login(m_session), CKR_OK);
        if (Sm2()) {
            ASSERT_EQ(hmtest::GenerateSm2Pair(f, m_session, "fault-sm2", &m_pub, &m_prv), CKR_OK);
            const Bytes point = hmtest::AttrValue(f, m_session, m_pub, CKA_MODULUS);
            hmtest::Pkey to(hmtest::Sm2Public(point));
            hmtest::Pkey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
            Bytes plain = hmtest::KeyParam(pair.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
            plain = hmtest::Cat(plain, hmtest::KeyParam(pair.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
            plain = hmtest::Cat(plain, hmtest::KeyParam(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
            m_envelope = hmtest::Sm2Envelope(to.get(), plain);
            ASSERT_FALSE(m_envelope.empty());
        } else {
            ASSERT_EQ(hmtest::RsaKeyPairRequest(kLabel, 1024).Generate(f, m_session, &m_pub, &m_prv),
                      CKR_OK);
        }
        // A cipher text of the key (SM2: made by the token, before any fault is armed).
        const CK_MECHANISM_TYPE mech = Sm2() ? CKM_SM2_CRYPT : CKM_RSA_PKCS;
        ASSERT_EQ(Crypt(true, mech, m_pub, m_value, &m_cipher), CKR_OK);
    }

    CK_RV Crypt(bool encrypt, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& in,
                Bytes* out) {
        CK_MECHANISM mech = {type, nullptr, 0};
        CK_RV rv = encrypt ? f->C_EncryptInit(m_session, &mech, key)
                           : f->C_DecryptInit(m_session, &mech, key);
        if (rv != CKR_OK) return rv;
        out->assign(in.size() + 512, 0);
        CK_ULONG length = out->size();
        auto* data = const_cast<CK_BYTE*>(in.data());
        rv = encrypt ? f->C_Encrypt(m_session, data, in.size(), out->data(), &length)
                     : f->C_Decrypt(m_session, data, in.size(), out->data(), &length);
        out->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    CK_RV Sign(CK_MECHANISM_TYPE type, const Bytes& data, bool multiPart) {
        CK_MECHANISM mech = {type, nullptr, 0};
        CK_RV rv = f->C_SignInit(m_session, &mech, m_prv);
        if (rv != CKR_OK) return rv;
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        auto* bytes = const_cast<CK_BYTE*>(data.data());
        if (!multiPart) return f->C_Sign(m_session, bytes, data.size(), signature, &length);
        rv = f->C_SignUpdate(m_session, bytes, data.size());
        return rv == CKR_OK ? f->C_SignFinal(m_session, signature, &length) : rv;
    }

    CK_RV Unwrap(CK_MECHANISM_TYPE type, const Bytes& wrapped) {
        CK_MECHANISM mech = {type, nullptr, 0};
        CK_OBJECT_CLASS cls = Sm2() ? CKO_PRIVATE_KEY : CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = Sm2() ? CKK_SM2 : CKK_AES;
        CK_BBOOL no = CK_FALSE;
        char label[] = "unwrapped";
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_KEY_TYPE, &keyType, sizeof keyType},
                               {CKA_TOKEN, &no, 1},
                               {CKA_LABEL, label, sizeof label - 1},
                               {CKA_ID, label, sizeof label - 1}};
        CK_OBJECT_HANDLE key = 0;
        return f->C_UnwrapKey(m_session, &mech, m_prv, const_cast<CK_BYTE*>(wrapped.data()),
                              wrapped.size(), tmpl, 5, &key);
    }

    CK_RV Use() {
        const Bytes digest(20, 0x3C);
        Bytes out;
        switch (GetParam().use) {
            case KeyUse::RsaSign: return Sign(CKM_SHA256_RSA_PKCS, m_value, false);
            case KeyUse::RsaSignFinal: return Sign(CKM_SHA256_RSA_PKCS, m_value, true);
            case KeyUse::RsaSignRaw: return Sign(CKM_RSA_X_509, m_value, false);
            case KeyUse::RsaSignRecover: {
                CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
                CK_RV rv = f->C_SignRecoverInit(m_session, &mech, m_prv);
                CK_BYTE signature[256];
                CK_ULONG length = sizeof signature;
                return rv != CKR_OK ? rv
                                    : f->C_SignRecover(m_session, const_cast<CK_BYTE*>(digest.data()),
                                                       digest.size(), signature, &length);
            }
            case KeyUse::RsaDecrypt: return Crypt(false, CKM_RSA_PKCS, m_prv, m_cipher, &out);
            case KeyUse::RsaUnwrap: return Unwrap(CKM_RSA_PKCS, m_cipher);
            case KeyUse::Sm2Sign: return Sign(CKM_SM2_SM3_SIGN_VERIFY, m_value, false);
            case KeyUse::Sm2Decrypt: return Crypt(false, CKM_SM2_CRYPT, m_prv, m_cipher, &out);
            case KeyUse::Sm2Encrypt: return Crypt(true, CKM_SM2_CRYPT, m_pub, m_value, &out);
            case KeyUse::Sm2Unwrap: return Unwrap(CKM_SM2_CRYPT, m_envelope);
        }
        return CKR_GENERAL_ERROR;
    }

    long Carried() {
        const std::string reply = m_token.Control(std::string("count ") + GetParam().command);
        return reply.compare(0, 3, "OK ") == 0 ? std::stol(reply.substr(3)) : -1L;
    }

    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_pub = 0, m_prv = 0;
    const Bytes m_value = Bytes(16, 0x5A);  // an AES-128 key's value, and the data signed
    Bytes m_cipher, m_envelope;
};

TEST_P(KeyUseFaultTest, AnAnswerLostAfterTheKeysCommandWentOutIsADeviceErrorAndNotSentAgain) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string after = std::string(" after ") + GetParam().command;
    for (const char* fault : {"read-timeout 1 0", "read-abort 1 1", "bad-csw 1", "empty-answer 1"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(m_token.Control(std::string("fault ") + fault + after).substr(0, 2), "OK");
        const long before = Carried();
        const CK_RV rv = Use();
        m_token.Control("clear-faults");
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
        EXPECT_EQ(Carried() - before, 1) << "the key's command was not carried out once";
        const long next = Carried();
        EXPECT_EQ(Use(), CKR_OK);
        EXPECT_EQ(Carried() - next, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uses, KeyUseFaultTest,
    ::testing::Values(KeyUseRow{"RsaSign", KeyUse::RsaSign, "002A9E00"},
                      KeyUseRow{"RsaSignFinal", KeyUse::RsaSignFinal, "002A9E00"},
                      KeyUseRow{"RsaSignRaw", KeyUse::RsaSignRaw, "002A8086"},
                      KeyUseRow{"RsaSignRecover", KeyUse::RsaSignRecover, "002A8086"},
                      KeyUseRow{"RsaDecrypt", KeyUse::RsaDecrypt, "002A8086"},
                      KeyUseRow{"RsaUnwrap", KeyUse::RsaUnwrap, "002A8086"},
                      KeyUseRow{"Sm2Sign", KeyUse::Sm2Sign, "002A9E00"},
                      KeyUseRow{"Sm2Decrypt", KeyUse::Sm2Decrypt, "002A8086"},
                      KeyUseRow{"Sm2Encrypt", KeyUse::Sm2Encrypt, "002A8680"},
                      KeyUseRow{"Sm2Unwrap", KeyUse::Sm2Unwrap, "002A8086"}),
    [](const ::testing::TestParamInfo<KeyUseRow>& info) { return std::string(info.param.name); });

}  // namespace
