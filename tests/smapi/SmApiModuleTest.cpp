// libHMBANK against the real module and a fresh virtual token (buttons auto-OK): key pairs
// generated on the token through the module, certificates for them made by OpenSSL and stored
// in the same containers, then the signing API's certificate lookup, signing and verification
// checked against OpenSSL, and the PIN retry counter left as it was. SM_sign logs in through
// the dialog library's real PIN dialog, which runs on the library's own GUI thread; the tests
// answer it from their thread.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "p11/AuxFunctionList.h"
#include "rodezoz/QueuedCall.h"
#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "smapi/HMBANK.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/smapi/ContainerKey.h"
#include "tests/smapi/FreshTokenApi.h"

namespace {

using namespace std::chrono_literals;
using hmtest::Bytes;
using hmtest::Str;

using hmtest::Pkey;
using hmtest::TestUserPin;
using smapitest::ContainerKey;

// The public key of a DER certificate, null when it does not parse.
Pkey CertificateKey(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    Pkey key(cert != nullptr ? X509_get_pubkey(cert) : nullptr);
    X509_free(cert);
    return key;
}

constexpr auto kDeadline = 30s;

// Runs fn on the dialog library's GUI thread; false while no application runs yet (the first
// dialog starts it).
bool OnGui(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    rodezoz::BlockingCall(app, fn);
    return true;
}

// The visible PIN dialog, or null. Call on the GUI thread.
QWidget* VisiblePinDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("VerifyPinController") && w->isVisible()) return w;
    return nullptr;
}

// Answers each PIN dialog that comes up with the PIN and OK (or with Cancel when the PIN is
// empty), one at a time: the next is looked for once the answered one has closed.
class PinAnswerer {
public:
    explicit PinAnswerer(std::string pin) : m_pin(std::move(pin)) {}

    // One look on the GUI thread (none while no application runs yet).
    void Poll() {
        OnGui([this] {
            if (m_answered != nullptr && m_answered->isVisible()) return;
            m_answered = nullptr;
            QWidget* dialog = VisiblePinDialog();
            if (dialog == nullptr) return;
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("m_userPwd"));
            auto* button = dialog->findChild<QPushButton*>(
                m_pin.empty() ? QStringLiteral("m_cancelBtn") : QStringLiteral("m_okBtn"));
            if (field == nullptr || button == nullptr) return;
            field->setFocus();
            QTest::keyClicks(field, QString::fromStdString(m_pin));
            button->click();
            m_answered = dialog;
            ++m_count;
        });
    }
    int Count() const { return m_count; }

private:
    std::string m_pin;
    QPointer<QWidget> m_answered;
    int m_count = 0;
};

struct Answered {
    int result = 0;
    int pinDialogs = 0;  // PIN dialogs that came up and were answered
};

// Runs an SM_* call on a thread of its own, as a host's worker thread would, and answers the
// PIN dialogs from here.
Answered CallAnsweringPin(const std::string& pin, std::function<int()> call) {
    PinAnswerer answerer(pin);
    auto pending = std::async(std::launch::async, std::move(call));
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (pending.wait_for(10ms) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > end) {
            // The call cannot be abandoned (its thread is joined when the future goes), so
            // the program ends here rather than waiting for the runner's time limit.
            std::fprintf(stderr, "the call did not return in time (%d PIN dialogs answered)\n",
                         answerer.Count());
            std::fflush(stderr);
            std::_Exit(1);
        }
        answerer.Poll();
    }
    return {pending.get(), answerer.Count()};
}

struct TokenKey {
    ContainerKey filed;
    CK_OBJECT_HANDLE privateKey = 0;
    Pkey publicKey;
    Bytes certificate;
};

class SmApiModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(smapitest::StartApiOnFreshToken(&s_token));
        // The same file: the module the signing API loaded, already initialised by it.
        f = hmtest::ModuleFunctions(HOLLOWMERE_MODULE_PATH);
        s_aux = hmtest::ModuleAuxFunctions(HOLLOWMERE_MODULE_PATH);
        ASSERT_TRUE(f != nullptr && s_aux != nullptr) << dlerror();
        ASSERT_TRUE(hmtest::WaitForTokenSlot(f, &s_slot));
        ASSERT_EQ(f->C_OpenSession(s_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &s_session),
                  CKR_OK);
        ASSERT_EQ(hmtest::LoginUser(f, s_session, TestUserPin()), CKR_OK);
        s_issuer.reset(EVP_RSA_gen(2048));
        ASSERT_TRUE(s_issuer);
        s_rsa = new TokenKey{ContainerKey("hmbank-e2e-rsa", 1), 0, nullptr, {}};
        s_sm2 = new TokenKey{ContainerKey("hmbank-e2e-sm2", 2), 0, nullptr, {}};
        ASSERT_NO_FATAL_FAILURE(GenerateOnToken(CKM_RSA_PKCS_KEY_PAIR_GEN, s_rsa));
        ASSERT_NO_FATAL_FAILURE(GenerateOnToken(CKM_SM2_KEY_PAIR_GEN, s_sm2));
        ASSERT_EQ(SM_getTokenCtx(&s_ctx, 0), 1);
        ASSERT_EQ(SM_getTokenCertificateNumber(s_ctx), 2);
    }

    static void TearDownTestSuite() {
        if (s_ctx != nullptr) {
            SM_freeTokenCtx(s_ctx);
            std::free(s_ctx);
        }
        SM_uninitialize(nullptr);
        delete s_rsa;
        delete s_sm2;
        s_issuer.reset();
        delete s_token;
    }

    // A key pair in the container on the token, its public key rebuilt for OpenSSL, and a
    // certificate for it stored beside it with the same container and id.
    static void GenerateOnToken(CK_MECHANISM_TYPE type, TokenKey* key) {
        // The RSA key is a signature key: its public key does not encrypt, so the signing
        // API's verification finds it only through its search without CKA_ENCRYPT.
        hmtest::AttributeList extra;
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            extra = smapitest::RsaPublicParts(1024).Flag(CKA_ENCRYPT, CK_FALSE);
        }
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(key->filed.Generate(f, s_session, type, extra, &pubKey, &key->privateKey),
                  CKR_OK);
        const Bytes modulus = Attribute(pubKey, CKA_MODULUS);
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            key->publicKey.reset(
                hmtest::RsaPublic(modulus, Attribute(pubKey, CKA_PUBLIC_EXPONENT)));
            ASSERT_EQ(Attribute(pubKey, CKA_ENCRYPT), Bytes{CK_FALSE});
        } else {
            ASSERT_EQ(modulus.size(), 65u) << "an SM2 public key is the uncompressed point";
            key->publicKey.reset(hmtest::Sm2Public(modulus));
        }
        ASSERT_TRUE(key->publicKey);
        key->certificate = smapitest::MakeCertificate(key->publicKey.get(), s_issuer.get(), 0x2026,
                                                      key->filed.Container().c_str());
        ASSERT_FALSE(key->certificate.empty());
        CK_OBJECT_HANDLE certHandle = 0;
        ASSERT_EQ(key->filed.StoreCertificate(f, s_session, key->certificate, &certHandle), CKR_OK);
    }

    static Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f->C_GetAttributeValue(s_session, object, &a, 1) != CKR_OK) return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (f->C_GetAttributeValue(s_session, object, &a, 1) != CKR_OK) return {};
        value.resize(a.ulValueLen);
        return value;
    }

    static CK_ULONG UserPinRetries() {
        CK_ULONG count = 0;
        EXPECT_EQ(s_aux->E_GetPinRetryCount(s_session, CKU_USER, &count), CKR_OK);
        return count;
    }

    // A signature made by the module itself, through the test's logged-in session.
    static Bytes ModuleSign(CK_MECHANISM_TYPE type, const TokenKey& key, const Bytes& data) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        if (f->C_SignInit(s_session, &mechanism, key.privateKey) != CKR_OK) return {};
        Bytes sig(512);
        CK_ULONG length = sig.size();
        if (f->C_Sign(s_session, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(),
                      &length) != CKR_OK)
            return {};
        sig.resize(length);
        return sig;
    }

    struct Signature {
        int result = 0;
        int pinDialogs = 0;
        Bytes value;
    };

    // SM_sign with the active certificate, the PIN dialog answered with the pin (empty: Cancel).
    static Signature SignAnsweringPin(const Bytes& data, int alg,
                                      const std::string& pin = TestUserPin()) {
        Signature s;
        s.value.resize(512);
        int length = static_cast<int>(s.value.size());
        const Answered a = CallAnsweringPin(pin, [&] {
            return SM_sign(s_ctx, data.data(), static_cast<int>(data.size()), alg, s.value.data(),
                           &length);
        });
        s.result = a.result;
        s.pinDialogs = a.pinDialogs;
        s.value.resize(a.result == 1 ? static_cast<size_t>(length) : 0);
        return s;
    }

    static int Verify(const Bytes& data, int alg, const Bytes& sig) {
        return SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), alg, sig.data(),
                         static_cast<int>(sig.size()));
    }

    static Bytes ActiveCertificate(int number) {
        EXPECT_EQ(SM_setTokenActiveCertificate(s_ctx, number), 1);
        int length = 0;
        if (SM_getTokenActiveCertificate(s_ctx, nullptr, &length) != 1) return {};
        Bytes der(static_cast<size_t>(length));
        if (SM_getTokenActiveCertificate(s_ctx, der.data(), &length) != 1) return {};
        der.resize(static_cast<size_t>(length));
        return der;
    }

    static inline VirtualTokenProcess* s_token = nullptr;
    static inline CK_FUNCTION_LIST* f = nullptr;
    static inline _AUX_FUNC_LIST* s_aux = nullptr;
    static inline CK_SLOT_ID s_slot = 0;
    static inline CK_SESSION_HANDLE s_session = 0;
    static inline Pkey s_issuer;
    static inline TokenKey* s_rsa = nullptr;
    static inline TokenKey* s_sm2 = nullptr;
    static inline SM_SLOT_ID* s_ctx = nullptr;
};

// Certificate 0 is found through the RSA container and 1 through the SM2 one (by the length
// of the container's public key), each the DER that was stored.
TEST_F(SmApiModuleTest, ActiveCertificatesAreTheStoredOnes) {
    EXPECT_EQ(ActiveCertificate(0), s_rsa->certificate);
    EXPECT_EQ(ActiveCertificate(1), s_sm2->certificate);
    SM_setTokenActiveCertificate(s_ctx, 0);
}

// SM_verify agrees with OpenSSL on the module's RSA signatures: accepted as made, refused
// with one byte of the signature or of the data flipped. The PIN retry counter is untouched.
TEST_F(SmApiModuleTest, VerifyAcceptsTokenSignaturesAndRefusesFlippedBytes) {
    const CK_ULONG retriesBefore = UserPinRetries();
    const struct {
        int alg;
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
    } cases[] = {{SM_ALG_SHA1, CKM_SHA1_RSA_PKCS, EVP_sha1}, {SM_ALG_MD5, CKM_MD5_RSA_PKCS, EVP_md5}};
    ASSERT_EQ(SM_setTokenActiveCertificate(s_ctx, 0), 1);
    const Bytes data = Str("<?xml version=\"1.0\"?><T><amount>12.50</amount></T>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        Bytes sig = ModuleSign(c.mechanism, *s_rsa, data);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_TRUE(hmtest::RsaVerify(s_rsa->publicKey.get(), c.md(), data, sig));
        EXPECT_EQ(SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), c.alg, sig.data(),
                            static_cast<int>(sig.size())),
                  1);
        Bytes changed = data;
        changed[10] ^= 0x01;
        EXPECT_EQ(SM_verify(s_ctx, changed.data(), static_cast<int>(changed.size()), c.alg,
                            sig.data(), static_cast<int>(sig.size())),
                  -1);
        sig[sig.size() / 2] ^= 0x80;
        EXPECT_FALSE(hmtest::RsaVerify(s_rsa->publicKey.get(), c.md(), data, sig));
        EXPECT_EQ(SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), c.alg, sig.data(),
                            static_cast<int>(sig.size())),
                  -1);
    }
    EXPECT_EQ(UserPinRetries(), retriesBefore);
}

// The SM2 key signs through the module and OpenSSL verifies it against the certificate's key;
// SM_verify takes no SM2 signatures.
TEST_F(SmApiModuleTest, Sm2SignatureVerifiesWithTheCertificateKey) {
    const Bytes data = Str("transfer 100 to 6222 0000 1111");
    const Bytes sig = ModuleSign(CKM_SM2_SM3_SIGN_VERIFY, *s_sm2, data);
    ASSERT_EQ(sig.size(), 64u);
    const unsigned char* p = s_sm2->certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s_sm2->certificate.size()));
    ASSERT_NE(cert, nullptr);
    Pkey certKey(X509_get_pubkey(cert));
    X509_free(cert);
    ASSERT_TRUE(certKey);
    EXPECT_TRUE(hmtest::Sm2VerifyMessage(certKey.get(), data, sig));
    ASSERT_EQ(SM_setTokenActiveCertificate(s_ctx, 1), 1);
    EXPECT_EQ(SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), SM_ALG_SM3, sig.data(),
                        static_cast<int>(sig.size())),
              -1);
    SM_setTokenActiveCertificate(s_ctx, 0);
}

// SM_sign logs in through the PIN dialog and signs with the active certificate's key: RSA with
// SHA-1 and MD5, SM2 with SM3, each signature checked by OpenSSL against the public key of the
// certificate the API hands out. SM_verify accepts the RSA signatures (their key does not
// encrypt). Entering the PIN in the dialog leaves the retry counter as it was.
TEST_F(SmApiModuleTest, SignsAfterThePinDialogWithEachCertificate) {
    const CK_ULONG retriesBefore = UserPinRetries();
    const struct {
        int certificate;
        int alg;
        const EVP_MD* (*md)();  // null: SM2 with SM3
        size_t length;
    } cases[] = {{0, SM_ALG_SHA1, EVP_sha1, 128},
                 {0, SM_ALG_MD5, EVP_md5, 128},
                 {1, SM_ALG_SM3, nullptr, 64}};
    const Bytes data = Str("pay 1,250.00 CNY to 6222 0000 1111 2222");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const Pkey certKey = CertificateKey(ActiveCertificate(c.certificate));
        ASSERT_TRUE(certKey);
        const Signature sig = SignAnsweringPin(data, c.alg);
        EXPECT_EQ(sig.pinDialogs, 1);
        // A failed signature still goes on to the retry counter below.
        EXPECT_EQ(sig.result, 1);
        EXPECT_EQ(sig.value.size(), c.length);
        if (sig.value.size() != c.length) continue;
        if (c.md != nullptr) {
            EXPECT_TRUE(hmtest::RsaVerify(certKey.get(), c.md(), data, sig.value));
            EXPECT_EQ(Verify(data, c.alg, sig.value), 1);
        } else {
            EXPECT_TRUE(hmtest::Sm2VerifyMessage(certKey.get(), data, sig.value));
        }
    }
    EXPECT_EQ(UserPinRetries(), retriesBefore);
    SM_setTokenActiveCertificate(s_ctx, 0);
}

// The length query and a buffer one byte short are answered from the certificate's key
// before any login: no PIN dialog, 1 or -1, and the length needed.
TEST_F(SmApiModuleTest, LengthQueriesAskForNoPin) {
    const struct {
        int certificate;
        int alg;
        int length;
    } cases[] = {{0, SM_ALG_SHA1, 128}, {1, SM_ALG_SM3, 64}};
    const Bytes data = Str("balance enquiry");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        ASSERT_EQ(SM_setTokenActiveCertificate(s_ctx, c.certificate), 1);
        for (bool query : {true, false}) {
            Bytes room(static_cast<size_t>(c.length - 1));
            int length = query ? 0 : c.length - 1;
            const Answered a = CallAnsweringPin(TestUserPin(), [&] {
                return SM_sign(s_ctx, data.data(), static_cast<int>(data.size()), c.alg,
                               query ? nullptr : room.data(), &length);
            });
            EXPECT_EQ(a.pinDialogs, 0) << query;
            EXPECT_EQ(a.result, query ? 1 : -1);
            EXPECT_EQ(length, c.length) << query;
        }
    }
    SM_setTokenActiveCertificate(s_ctx, 0);
}

// Cancel in the PIN dialog ends SM_sign with -1 and spends no PIN try; the next call asks
// again and signs.
TEST_F(SmApiModuleTest, CancelledPinDialogSignsNothing) {
    const CK_ULONG retriesBefore = UserPinRetries();
    const Bytes data = Str("standing order 12");
    const Signature cancelled = SignAnsweringPin(data, SM_ALG_SHA1, "");
    EXPECT_EQ(cancelled.pinDialogs, 1);
    EXPECT_EQ(cancelled.result, -1);
    EXPECT_EQ(UserPinRetries(), retriesBefore);
    const Signature next = SignAnsweringPin(data, SM_ALG_SHA1);
    EXPECT_EQ(next.pinDialogs, 1);
    ASSERT_EQ(next.result, 1);
    EXPECT_TRUE(hmtest::RsaVerify(s_rsa->publicKey.get(), EVP_sha1(), data, next.value));
}

// Transaction XML goes to the token whole for its screen: SM_sign's signature comes after the
// token's OK, and after its Cancel SM_sign fails. Plain data needs no button, so it is still
// signed while the token would cancel.
TEST_F(SmApiModuleTest, TransactionIsSignedAfterTheTokensOkOnly) {
    const CK_ULONG retriesBefore = UserPinRetries();
    const struct {
        int certificate;
        int alg;
        const char* trade;
    } cases[] = {{0, SM_ALG_SHA1, "Transfer by RSA"}, {1, SM_ALG_SM3, "Transfer by SM2"}};
    const Bytes plain = Str("statement request 2026-12");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trade);
        const std::string body = std::string("<SignData><TradeType>") + c.trade +
                                 "</TradeType><Fields><Payee>Li Lei</Payee>"
                                 "<Amount>100.00</Amount></Fields></SignData>";
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body;
        const Bytes xml = Str(text);
        const Pkey certKey = CertificateKey(ActiveCertificate(c.certificate));
        ASSERT_TRUE(certKey);

        ASSERT_EQ(s_token->Control("buttons auto-ok"), "OK buttons auto-ok");
        const Signature approved = SignAnsweringPin(xml, c.alg);
        ASSERT_EQ(approved.result, 1);
        // What the token's screen took: the whole transaction.
        EXPECT_EQ(s_token->Control("display"), "OK " + text);
        EXPECT_TRUE(c.alg == SM_ALG_SM3
                        ? hmtest::Sm2VerifyMessage(certKey.get(), xml, approved.value)
                        : hmtest::RsaVerify(certKey.get(), EVP_sha1(), xml, approved.value));

        ASSERT_EQ(s_token->Control("buttons auto-cancel"), "OK buttons auto-cancel");
        const Signature refused = SignAnsweringPin(xml, c.alg);
        EXPECT_EQ(refused.pinDialogs, 1);
        EXPECT_EQ(refused.result, -1);
        EXPECT_EQ(SignAnsweringPin(plain, c.alg).result, 1);
    }
    s_token->Control("buttons auto-ok");
    SM_setTokenActiveCertificate(s_ctx, 0);
    EXPECT_EQ(UserPinRetries(), retriesBefore);
}

}  // namespace
