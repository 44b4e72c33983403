// Drives the tool's window against the fake PKCS#11 library: loads the fake as the module,
// scripts its tokens, and waits (with a deadline) for the window to show what it should.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <dlfcn.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/common/CertFactory.h"
#include "tests/common/FakeP11Script.h"
#include "tool/VZAppDelegate.h"
#include "tool/VZChangePasswordController.h"
#include "tool/VZMgrCPKCS11.h"

namespace tooltest {

// The fake's script, with the certificates the window tests put on its tokens.
struct Fake : fakep11::Script {
    void AddCert(CK_SLOT_ID slot, const testcerts::CertSpec& spec, unsigned char id, int encrypt) {
        const auto der = testcerts::MakeCert(spec);
        fakep11_AddCert(slot, der.data(), der.size(), &id, 1, encrypt);
    }
};

class ToolFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartApp(FAKEP11_PATH));
        void* handle = dlopen(FAKEP11_PATH, RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        s_fake.Bind(handle);
        ASSERT_NE(s_fake.fakep11_Reset, nullptr);
    }

    // The application, and the tool's module loaded from `modulePath`.
    static void StartApp(const char* modulePath) {
        setenv("HOLLOWMERE_MODULE", modulePath, 1);
        static int argc = 1;
        static char name[] = "tool_test";
        static char* argv[] = {name, nullptr};
        s_app = new QApplication(argc, argv);
        ASSERT_NE(hm::VZMgrCPKCS11::getVZMgrCPKCS11Inst(), nullptr);
    }

    void SetUp() override { s_fake.fakep11_Reset(); }
    void TearDown() override {
        if (window) window->stopMonitor();
        window.reset();
        Settle(50);
    }

    // Starts a window over what the fake holds now.
    void Start() {
        hm::VZMgrCPKCS11* module = hm::VZMgrCPKCS11::getVZMgrCPKCS11Inst();
        window = std::make_unique<hm::VZAppDelegate>();
        window->show();
        ASSERT_TRUE(window->startMonitor(module));
        ASSERT_TRUE(WaitFor([] { return s_fake.fakep11_BlockedWaiters() == 1; }));
    }

    // Outside a running event loop, deleteLater() waits for an explicit send.
    static void Pump() {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static void Settle(int ms) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) Pump();
    }

    // Processes events until `done` holds; false after the deadline.
    static bool WaitFor(const std::function<bool()>& done, int deadlineMs = 120000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > deadlineMs) return false;
            Pump();
        }
        return true;
    }

    // Starts a window and waits until its tree shows `count` tokens.
    void StartShowing(int count) {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == count; }));
    }

    int TokenCount() const { return window->treeModel()->rowCount(); }
    QString TokenText(int row) const { return window->treeModel()->item(row)->text(); }

    // Selects the tree node of `text` (a token label or a certificate's "subject-kind").
    bool Select(const QString& text) {
        const auto found = window->treeModel()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        if (found.isEmpty()) return false;
        window->outlineView()->setCurrentIndex(found.first()->index());
        return true;
    }

    void Click(const char* button) { Press(window.get(), button); }

    static void Press(QWidget* parent, const char* button) {
        auto* b = parent->findChild<QPushButton*>(button);
        ASSERT_NE(b, nullptr) << button;
        ASSERT_TRUE(b->isEnabled()) << button;
        b->click();
    }

    // Selects `node`, clicks `button` and waits until the window's sheet `sheetOf` shows;
    // null (with the failure recorded) where any step fails.
    template <class Sheet>
    Sheet* OpenSheet(const char* node, const char* button,
                     Sheet* (hm::VZAppDelegate::*sheetOf)() const) {
        if (!Select(node)) {
            ADD_FAILURE() << "no tree node " << node;
            return nullptr;
        }
        Click(button);
        if (::testing::Test::HasFatalFailure()) return nullptr;
        Sheet* sheet = nullptr;
        if (!WaitFor([&] { return (sheet = (window.get()->*sheetOf)()) && sheet->isVisible(); })) {
            ADD_FAILURE() << "no sheet after " << button;
            return nullptr;
        }
        return sheet;
    }

    static void Type(QWidget* parent, const char* field, const char* text) {
        auto* f = parent->findChild<QLineEdit*>(field);
        ASSERT_NE(f, nullptr) << field;
        f->setFocus();
        QTest::keyClicks(f, text);
    }

    // The alert over `sheet` once it shows.
    QMessageBox* AlertOf(hm::SheetBase* sheet) {
        if (!WaitFor([&] { return sheet->alert() != nullptr && sheet->alert()->isVisible(); }))
            return nullptr;
        return sheet->alert();
    }

    // Types the PINs into a change-PIN sheet and presses its OK; a null `oldPin` leaves the
    // old-PIN field alone (the forced sheet has none).
    static void SubmitPins(QWidget* sheet, const char* oldPin, const char* newPin,
                           const char* repeat) {
        if (oldPin) Type(sheet, "m_oldPassword", oldPin);
        Type(sheet, "m_newPassword", newPin);
        Type(sheet, "m_reNewPassword", repeat);
        Press(sheet, "m_okBtn");
    }

    static void PressAlertOk(QMessageBox* alert) {
        auto* ok = alert->findChild<QPushButton*>("alertOk");
        ASSERT_NE(ok, nullptr);
        ok->click();
    }

    static QApplication* s_app;
    static Fake s_fake;
    std::unique_ptr<hm::VZAppDelegate> window;
};

inline QApplication* ToolFixture::s_app = nullptr;
inline Fake ToolFixture::s_fake;

}  // namespace tooltest
