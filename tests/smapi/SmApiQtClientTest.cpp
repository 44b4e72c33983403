// libHMBANK in a Qt banking client: the client's QApplication runs on the main thread, so the
// module's PIN dialog comes up on the client's own GUI thread. A timer of that thread polls the
// library while SM_sign waits for the PIN, and another answers the dialog once the polls were
// answered. SM_sign is called once from the GUI thread (the dialog runs in a nested event loop
// of that thread) and once from a worker thread. Against the real module and a fresh virtual
// token; a call that never returns ends the program through the watchdog.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "smapi/HMBANK.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/QtTestArgs.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/smapi/ContainerKey.h"
#include "tests/smapi/FreshTokenApi.h"
#include "tests/smapi/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using hmtest::Bytes;
using smapitest::Watchdog;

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
    QTest::keyClicks(field, QString::fromStdString(hmtest::TestUserPin()));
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
        s_app = new QApplication(hmtest::QtArgc(), hmtest::QtArgv("bank-client"));
        ASSERT_NO_FATAL_FAILURE(smapitest::StartApiOnFreshToken(&s_token));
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
        CK_FUNCTION_LIST* f = hmtest::ModuleFunctions(HOLLOWMERE_MODULE_PATH);
        ASSERT_NE(f, nullptr) << dlerror();
        CK_SLOT_ID slot = 0;
        ASSERT_TRUE(hmtest::WaitForTokenSlot(f, &slot));
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &session),
                  CKR_OK);
        ASSERT_EQ(hmtest::LoginUser(f, session, hmtest::TestUserPin()), CKR_OK);
        const smapitest::ContainerKey filed("bank-client-rsa", 1);
        CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
        ASSERT_EQ(filed.Generate(f, session, CKM_RSA_PKCS_KEY_PAIR_GEN,
                                 smapitest::RsaPublicParts(1024), &pubKey, &prvKey),
                  CKR_OK);
        Bytes modulus(128);
        CK_ATTRIBUTE read = {CKA_MODULUS, modulus.data(), modulus.size()};
        ASSERT_EQ(f->C_GetAttributeValue(session, pubKey, &read, 1), CKR_OK);
        s_public = hmtest::RsaPublic(modulus, Bytes{1, 0, 1});
        ASSERT_NE(s_public, nullptr);
        // Signed by a throwaway issuer key.
        EVP_PKEY* issuer = EVP_RSA_gen(2048);
        s_certificate = smapitest::MakeCertificate(s_public, issuer, 7, "Bank Client");
        EVP_PKEY_free(issuer);
        ASSERT_FALSE(s_certificate.empty());
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(filed.StoreCertificate(f, session, s_certificate, &handle), CKR_OK);
        f->C_CloseSession(session);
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

// SM_uninitialize from a third thread while the worker's signature waits for the PIN: it
// waits for the user without holding the library's lock, so the GUI thread's queries keep
// answering and the dialog can be answered; both calls then return.
TEST_F(SmApiQtClientTest, UninitializeWhileThePinIsAskedLeavesTheGuiThreadFree) {
    Watchdog dog("SM_uninitialize while a signature waits for the PIN");
    const Bytes data = hmtest::Str("pay 7.00 CNY to 6222 0000 5555");
    Bytes sig;
    std::atomic<bool> signDone{false}, uninitialized{false};
    std::thread worker, closer;
    const Polls polls = RunClient(
        [&] {
            if (!closer.joinable()) closer = std::thread([&] {
                SM_uninitialize(nullptr);
                uninitialized = true;
            });
            return SM_getTokenNumber() == 1;
        },
        [&] { return signDone.load() && uninitialized.load(); },
        [&] {
            worker = std::thread([&] {
                Sign(data, &sig);
                signDone = true;
            });
        });
    worker.join();
    closer.join();
    EXPECT_GE(polls.whileAsked, 3);
    EXPECT_EQ(polls.failed, 0);
    // Left as the other tests expect it.
    ASSERT_TRUE(SM_initialize(nullptr));
}

}  // namespace
