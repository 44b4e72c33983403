// libHMBANK in a Qt banking client: the client's QApplication runs on the main thread, so the
// module's PIN dialog comes up on the client's own GUI thread. A timer of that thread polls the
// library while SM_sign waits for the PIN, and another answers the dialog once the polls were
// answered. SM_sign is called once from the GUI thread (the dialog runs in a nested event loop
// of that thread) and once from a worker thread. Against the real module and a fresh virtual
// token; a call that never returns ends the program through the watchdog.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "smapi/HMBANK.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/TestBytes.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

using namespace std::chrono_literals;
using hmtest::Bytes;

const char* UserPin() {
    const char* pin = std::getenv("HM_TEST_USER_PIN");
    return pin != nullptr && *pin != 0 ? pin : "730518";
}

// Ends the program when a test does not finish in time: a deadlocked client never returns.
class Watchdog {
public:
    explicit Watchdog(const char* what) : m_thread([this, what] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.wait_for(lock, 60s, [this] { return m_finished; })) {
            std::fprintf(stderr, "the client hangs: %s\n", what);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

QWidget* VisiblePinDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("VerifyPinController") && w->isVisible()) return w;
    return nullptr;
}

// Enters the PIN in the visible dialog and presses OK; false when none is up.
bool AnswerPinDialog() {
    QWidget* dialog = VisiblePinDialog();
    if (dialog == nullptr) return false;
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("m_userPwd"));
    auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("m_okBtn"));
    if (field == nullptr || ok == nullptr) return false;
    field->setFocus();
    QTest::keyClicks(field, QString::fromLatin1(UserPin()));
    ok->click();
    return true;
}

// What the client's timer saw while the PIN dialog was up.
struct Polls {
    int whileAsked = 0;
    int failed = 0;
};

class SmApiQtClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "bank-client";
        static char* argv[] = {name, nullptr};
        s_app = new QApplication(argc, argv);
        std::string why;
        s_token = new VirtualTokenProcess(VirtualTokenProcess::Options{{}, {"--fresh"}});
        ASSERT_TRUE(s_token->Start(&why)) << why;
        ASSERT_EQ(s_token->Control("buttons auto-ok").rfind("OK", 0), 0u);
        setenv("HOLLOWMERE_MODULE", HOLLOWMERE_MODULE_PATH, 1);
        ASSERT_TRUE(SM_initialize(nullptr));
        ASSERT_NO_FATAL_FAILURE(StoreKeyAndCertificate());
        ASSERT_EQ(SM_getTokenCtx(&s_ctx, 0), 1);
        int length = 0;
        ASSERT_EQ(SM_getTokenActiveCertificate(s_ctx, nullptr, &length), 1);
        ASSERT_EQ(static_cast<size_t>(length), s_certificate.size());
    }

    static void TearDownTestSuite() {
        if (s_ctx != nullptr) {
            SM_freeTokenCtx(s_ctx);
            std::free(s_ctx);
        }
        SM_uninitialize(nullptr);
        EVP_PKEY_free(s_public);
        delete s_token;
    }

    // An RSA key pair generated on the token through the module (the module the library
    // loaded), and a certificate for it by OpenSSL in the same container.
    static void StoreKeyAndCertificate() {
        void* module = dlopen(HOLLOWMERE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST* f = nullptr;
        ASSERT_TRUE(get != nullptr && get(&f) == CKR_OK);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 0;
        for (int i = 0; i < 600 && count == 0; ++i) {
            count = 1;
            if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK) count = 0;
            if (count == 0) std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(count, 1u);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &session),
                  CKR_OK);
        std::string pin = UserPin();
        ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                             pin.size()),
                  CKR_OK);
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1}, id = 1;
        char container[] = "bank-client-rsa";
        const CK_ULONG nameLength = sizeof container - 1;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_ID, &id, 1},
                              {CKA_CONTAINER_NAME, container, nameLength},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SIGN, &yes, 1},
                              {CKA_ID, &id, 1},
                              {CKA_CONTAINER_NAME, container, nameLength}};
        CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(session, &generate, pub, 6, prv, 5, &pubKey, &prvKey),
                  CKR_OK);
        Bytes modulus(128);
        CK_ATTRIBUTE read = {CKA_MODULUS, modulus.data(), modulus.size()};
        ASSERT_EQ(f->C_GetAttributeValue(session, pubKey, &read, 1), CKR_OK);
        s_public = hmtest::RsaPublic(modulus, Bytes{1, 0, 1});
        ASSERT_NE(s_public, nullptr);
        s_certificate = SelfSigned(s_public);
        ASSERT_FALSE(s_certificate.empty());
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_ID, &id, 1},
                               {CKA_CONTAINER_NAME, container, nameLength},
                               {CKA_VALUE, s_certificate.data(),
                                static_cast<CK_ULONG>(s_certificate.size())}};
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(f->C_CreateObject(session, cert, 6, &handle), CKR_OK);
        f->C_CloseSession(session);
    }

    // A certificate for `key`, signed by a throwaway issuer key.
    static Bytes SelfSigned(EVP_PKEY* key) {
        EVP_PKEY* issuer = EVP_RSA_gen(2048);
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Bank Client"), -1, -1,
                                   0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_set_pubkey(x, key);
        Bytes der;
        if (issuer != nullptr && X509_sign(x, issuer, EVP_sha256()) > 0) {
            unsigned char* out = nullptr;
            const int length = i2d_X509(x, &out);
            if (length > 0) der.assign(out, out + length);
            OPENSSL_free(out);
        }
        X509_free(x);
        EVP_PKEY_free(issuer);
        return der;
    }

    static int Sign(const Bytes& data, Bytes* sig) {
        sig->assign(256, 0);
        int length = static_cast<int>(sig->size());
        const int rc = SM_sign(s_ctx, data.data(), static_cast<int>(data.size()), SM_ALG_SHA1,
                               sig->data(), &length);
        sig->resize(rc == 1 ? static_cast<size_t>(length) : 0);
        return rc;
    }

    // Runs the client's event loop with a poll timer and a PIN-answer timer until `done`
    // says so. The dialog is answered only after three polls have been answered while it was
    // up, so a poll that cannot answer during the PIN wait leaves the signature waiting.
    static Polls RunClient(const std::function<bool()>& poll, const std::function<bool()>& done,
                           const std::function<void()>& start) {
        Polls polls;
        bool answered = false;
        QTimer pollTimer, answerTimer;
        QEventLoop loop;
        QObject::connect(&pollTimer, &QTimer::timeout, [&] {
            if (VisiblePinDialog() == nullptr) return;
            ++polls.whileAsked;
            if (!poll()) ++polls.failed;
        });
        QObject::connect(&answerTimer, &QTimer::timeout, [&] {
            if (done()) loop.quit();
            if (!answered && polls.whileAsked >= 3) answered = AnswerPinDialog();
        });
        pollTimer.start(20);
        answerTimer.start(50);
        QTimer::singleShot(0, start);
        loop.exec();
        return polls;
    }

    static inline QApplication* s_app = nullptr;
    static inline VirtualTokenProcess* s_token = nullptr;
    static inline SM_SLOT_ID* s_ctx = nullptr;
    static inline EVP_PKEY* s_public = nullptr;
    static inline Bytes s_certificate;
};

// SM_sign from a slot of the GUI thread: the PIN dialog runs in a nested event loop of that
// thread, where the client's timer asks for the token count, the token's name, its
// certificate count and its certificate; each answers, and the signature is made once the PIN
// is entered.
TEST_F(SmApiQtClientTest, GuiThreadQueriesAnswerWhileTheSignatureWaitsForThePin) {
    Watchdog dog("SM_sign on the GUI thread");
    const Bytes data = hmtest::Str("pay 310.00 CNY to 6222 0000 3333");
    Bytes sig;
    int result = 0;
    bool finished = false;
    const Polls polls = RunClient(
        [] {
            int length = 0;
            return SM_getTokenNumber() == 1 && SM_name() != nullptr &&
                   SM_getTokenCertificateNumber(s_ctx) == 1 &&
                   SM_getTokenActiveCertificate(s_ctx, nullptr, &length) == 1 &&
                   static_cast<size_t>(length) == s_certificate.size();
        },
        [&] { return finished; },
        [&] {
            result = Sign(data, &sig);
            finished = true;
        });
    EXPECT_GE(polls.whileAsked, 3);
    EXPECT_EQ(polls.failed, 0);
    ASSERT_EQ(result, 1);
    EXPECT_TRUE(hmtest::RsaVerify(s_public, EVP_sha1(), data, sig));
}

// SM_sign on a worker thread: the PIN dialog runs on the client's GUI thread, whose timer keeps
// asking for the token count; the dialog takes the PIN and the worker's signature is made.
TEST_F(SmApiQtClientTest, WorkerSignatureLeavesTheGuiThreadFree) {
    Watchdog dog("SM_sign on a worker thread");
    const Bytes data = hmtest::Str("pay 42.00 CNY to 6222 0000 4444");
    Bytes sig;
    std::atomic<int> result{0};
    std::atomic<bool> finished{false};
    std::thread worker;
    const Polls polls = RunClient([] { return SM_getTokenNumber() == 1; },
                                  [&] { return finished.load(); },
                                  [&] {
                                      worker = std::thread([&] {
                                          result = Sign(data, &sig);
                                          finished = true;
                                      });
                                  });
    worker.join();
    EXPECT_GE(polls.whileAsked, 3);
    EXPECT_EQ(polls.failed, 0);
    ASSERT_EQ(result.load(), 1);
    EXPECT_TRUE(hmtest::RsaVerify(s_public, EVP_sha1(), data, sig));
}

}  // namespace
