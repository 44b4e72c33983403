// Renders the tool's window, sheets and alerts to PNG files for a person to look at: run
// this test, then open the pictures in <build>/tests/tool/tool-renders.
#include <QDir>
#include <QImage>
#include <QPixmap>

#include "tests/common/PictureCheck.h"
#include "tests/tool/ToolDriver.h"
#include "tool/CertDetailsDialog.h"
#include "tool/ToolApp.h"
#include "tool/VZCertInfoController.h"
#include "tool/VZChangeTokenNameController.h"
#include "tool/VZNeedClickButtonWindowController.h"

using namespace tooltest;
using testcerts::CertSpec;
using testcerts::KeyKind;

namespace {

// Fills the fake module with tokens, drives the tool's window through ToolFixture, and saves each
// widget under test as a PNG in tool-renders below the working directory.
class ToolRenderTest : public ToolFixture {
protected:
    void SetUp() override {
        ToolFixture::SetUp();
        folder = QDir::currentPath() + "/tool-renders";
        // mkpath also succeeds when the folder already exists, so each run writes its pictures
        // into the same folder.
        QDir().mkpath(folder);
    }

    void Save(QWidget* widget, const QString& name) {
        // A failed ASSERT here ends only Save; the calling test goes on.
        ASSERT_NE(widget, nullptr) << name.toStdString();
        Settle(150);
        const QString path = folder + "/" + name + ".png";
        ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
        // The checks read the saved file back from disk, so a widget no larger than 150 by 40
        // pixels, or an unwritten file, fails.
        const QImage image(path);
        EXPECT_GT(image.width(), 150) << name.toStdString();
        EXPECT_GT(image.height(), 40) << name.toStdString();
        hmtest::ExpectDrawn(image, name.toStdString());
    }

    // Only the first token gets firstFlags and the two certificates. The tree rows that tests
    // select later, "Zhang San-sig" and "张三-exh", carry the CN values set here.
    void AddTokens(CK_FLAGS firstFlags = 0) {
        s_fake.fakep11_AddToken(1, "Bank Key", firstFlags, "730518", 6, 1);
        CertSpec rsa;
        rsa.subject = {{"C", "CN"}, {"O", "Ashcombe Bank"}, {"CN", "张三"}};
        s_fake.AddCert(1, rsa, 0x11, 1);
        CertSpec sm2;
        sm2.key = KeyKind::Sm2;
        sm2.subject = {{"C", "CN"}, {"O", "Ashcombe Bank"}, {"CN", "Zhang San"}};
        sm2.notBefore = "991231160000Z";
        sm2.notAfter = "291231160000Z";
        s_fake.AddCert(1, sm2, 0x22, 0);
        s_fake.fakep11_AddToken(2, "Travel Key", 0, "730518", 6, 1);
    }

    // Tests go on only after both tokens are listed.
    void StartWithTokens(CK_FLAGS firstFlags = 0) {
        AddTokens(firstFlags);
        Start();
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == 2; }));
    }

    // Opens the normal sheet, types the PINs, presses OK and saves the alert.
    void PinAlert(const char* name, const char* oldPin, const char* newPin, const char* repeat) {
        ASSERT_TRUE(Select("Bank Key"));
        Click("m_changePasswordButton");
        auto* sheet = window->changeSheet();
        ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
        // An empty old PIN is made by typing a PIN and then clearing the field.
        Type(sheet, "m_oldPassword", *oldPin ? oldPin : "730518");
        if (!*oldPin) sheet->findChild<QLineEdit*>("m_oldPassword")->clear();
        Type(sheet, "m_newPassword", newPin);
        Type(sheet, "m_reNewPassword", repeat);
        sheet->findChild<QPushButton*>("m_okBtn")->click();
        QMessageBox* alert = AlertOf(sheet);
        ASSERT_NE(alert, nullptr) << name;
        Save(alert, name);
        // The sheet is stopped after each alert, so the next call starts again from selecting the
        // token.
        sheet->stop();
        Settle(20);
    }

    QString folder;
};

TEST_F(ToolRenderTest, MainWindowAndCertificateViews) {
    StartWithTokens();
    window->outlineView()->expandAll();
    Save(window.get(), "main_window_two_tokens");

    ASSERT_TRUE(Select("Zhang San-sig"));
    Click("m_showCertButton");
    ASSERT_TRUE(WaitFor([&] { return window->certSheet()->isVisible(); }));
    Save(window->certSheet(), "certificate_sheet_sm2");
    window->certSheet()->stop();

    ASSERT_TRUE(Select(QString::fromUtf8("张三-exh")));
    Click("m_showCertButton");
    ASSERT_TRUE(WaitFor([&] { return window->certPanel() != nullptr; }));
    Save(window->certPanel(), "certificate_details_rsa");
    window->certPanel()->accept();
}

TEST_F(ToolRenderTest, ChangePinSheetsAndAlerts) {
    StartWithTokens();
    ASSERT_TRUE(Select("Bank Key"));
    Click("m_changePasswordButton");
    auto* sheet = window->changeSheet();
    ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
    Type(sheet, "m_oldPassword", "730518");
    Type(sheet, "m_newPassword", "24681");
    Save(sheet, "change_pin_sheet");
    sheet->stop();

    // The first three alerts come from what is typed; the fourth comes from the module, whose next
    // set-PIN call is made to fail with CKR_PIN_INVALID.
    PinAlert("change_pin_alert_weak", "730518", "112233", "112233");
    PinAlert("change_pin_alert_mismatch", "730518", "246813", "246831");
    PinAlert("change_pin_alert_empty_old", "", "246813", "246813");
    s_fake.fakep11_SetNextSetPinResult(CKR_PIN_INVALID);
    PinAlert("change_pin_alert_too_weak", "730518", "246813", "246813");
    // These are six wrong old PINs in a row. Four of them are saved under
    // change_pin_alert_tries_left, each picture replacing the one before, followed by last_chance
    // and locked.
    PinAlert("change_pin_alert_tries_left", "135790", "246813", "246813");
    for (int i = 0; i < 3; ++i) PinAlert("change_pin_alert_tries_left", "135790", "246813", "246813");
    PinAlert("change_pin_alert_last_chance", "135790", "246813", "246813");
    PinAlert("change_pin_alert_locked", "135790", "246813", "246813");
    // Tries used up by another program while the sheet is open.
    s_fake.fakep11_SetRetries(1, 6);
    ASSERT_TRUE(Select("Bank Key"));
    Click("m_changePasswordButton");
    auto* open = window->changeSheet();
    ASSERT_TRUE(WaitFor([&] { return open->isVisible(); }));
    s_fake.fakep11_SetRetries(1, 0);
    Type(open, "m_oldPassword", "730518");
    Type(open, "m_newPassword", "246813");
    Type(open, "m_reNewPassword", "246813");
    open->findChild<QPushButton*>("m_okBtn")->click();
    QMessageBox* lockedBefore = AlertOf(open);
    ASSERT_NE(lockedBefore, nullptr);
    Save(lockedBefore, "change_pin_alert_locked_before_change");
    open->stop();
    Settle(20);

    // A locked token: the notice in place of the sheet.
    ASSERT_TRUE(Select("Bank Key"));
    // With retries still at 0, the button brings up lockedAlert instead of the change sheet.
    Click("m_changePasswordButton");
    ASSERT_TRUE(WaitFor([&] { return window->lockedAlert() != nullptr; }));
    Save(window->lockedAlert(), "locked_notice");
}

TEST_F(ToolRenderTest, ChangePinSuccessAndForcedSheet) {
    // The flag on the first token makes the forced sheet open without any click. Its picture is
    // taken before the repeat field is filled in.
    StartWithTokens(CKF_USER_PIN_TO_BE_CHANGED);
    auto* forced = window->forcedSheet();
    ASSERT_TRUE(WaitFor([&] { return forced->isVisible(); }));
    Type(forced, "m_newPassword", "246813");
    Save(forced, "change_pin_forced_sheet");
    Type(forced, "m_reNewPassword", "246813");
    forced->findChild<QPushButton*>("m_okBtn")->click();
    QMessageBox* alert = AlertOf(forced);
    ASSERT_NE(alert, nullptr);
    Save(alert, "change_pin_alert_success");
    PressAlertOk(alert);
}

TEST_F(ToolRenderTest, RenameSheetAndAlerts) {
    StartWithTokens();
    for (const char* outcome : {"success", "failed"}) {
        ASSERT_TRUE(Select("Bank Key"));
        Click("m_changeTokenNameButton");
        auto* sheet = window->renameSheet();
        ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
        auto* field = sheet->findChild<QLineEdit*>("m_newTokenName");
        // The first round keeps the name "Bank Key" and succeeds. The second round types ten CJK
        // characters and makes the next label call fail with CKR_DEVICE_ERROR.
        field->insert(QString::fromUtf8(std::string(outcome) == "success" ? "Bank Key" : "一二三四五六七八九十"));
        if (std::string(outcome) == "success") Save(sheet, "rename_sheet");
        else s_fake.fakep11_SetNextLabelResult(CKR_DEVICE_ERROR);
        sheet->findChild<QPushButton*>("m_okBtn")->click();
        QMessageBox* alert = AlertOf(sheet);
        ASSERT_NE(alert, nullptr);
        Save(alert, QString("rename_alert_") + outcome);
        PressAlertOk(alert);
        // Before the next round starts, the sheet must be closed and the window must show three
        // rows again.
        ASSERT_TRUE(WaitFor([&] { return !window->sheetOpen() && window->rows().size() == 3; }));
    }
}

TEST_F(ToolRenderTest, SecondInstanceAlertAndPressButtonWindows) {
    std::unique_ptr<QMessageBox> alert(hm::MakeSecondInstanceAlert(nullptr));
    alert->show();
    Save(alert.get(), "second_instance_alert");

    hm::VZNeedClickButtonWindowController press(nullptr);
    // Each retry count is saved under press_button_ followed by the window's variant().
    for (long n : {1L, 2L, 0L}) {
        press.setRetryTime(n);
        press.show();
        Save(&press, "press_button_" + press.variant());
        press.closeNeedWindow();
    }
}

}  // namespace
