// Renders every dialog to a PNG so that a person can look at them: run this test, then open
// the pictures in <build>/tests/rodezoz/dialog-renders.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>
#include <memory>

#include "rodezoz/ChangeUserPinController.h"
#include "rodezoz/DisplayWindMsgController.h"
#include "rodezoz/PressConfirmController.h"
#include "rodezoz/SetPinController.h"
#include "rodezoz/TransInfoController.h"
#include "rodezoz/VerifyPinController.h"
#include "rodezoz/WaitingController.h"
#include "tests/common/PictureCheck.h"

using namespace rodezoz;

namespace {

// Rows with the bold marker, values containing ':', and a long note that must wrap, to exercise
// every layout path of the transaction dialog.
constexpr const char* kTransaction =
    "Payee name:Zhang San\n\aPayee account:6222 0212 3456 7890 123black\n\a"
    "Amount:12,345.67 CNYblack\n\aCurrency:CNY\n\aTime:2026-12-12 18:30:05\n\a"
    "Reference:20261212-000042:A7\n\aNote:rent for December, flat 3, building 12, "
    "paid in advance for the whole month\n\a";

class RodezozRenderTest : public ::testing::Test {
protected:
    // One QApplication serves the whole suite; the argc, argv and name are static, so they outlive
    // it as Qt requires.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_rodezoz_render";
        static char* argv[] = {name, nullptr};
        s_app = std::make_unique<QApplication>(argc, argv);
        // Pictures go under the current working directory, in the folder named in the file's
        // opening comment.
        s_folder = QDir::currentPath() + "/dialog-renders";
        QDir().mkpath(s_folder);
    }
    static void TearDownTestSuite() { s_app.reset(); }

    // Runs the event loop for 300 ms in 20 ms slices, so that layout, fonts and painting have
    // finished before a grab.
    static void Settle() {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // Grabs the widget, saves it as a PNG, then reads the file back so that the checks see what
    // was written to disk.
    static void Save(QWidget* window, const QString& name) {
        Settle();
        const QPixmap picture = window->grab();
        const QString path = s_folder + "/" + name + ".png";
        ASSERT_TRUE(picture.save(path)) << path.toStdString();
        const QImage image(path);
        // Anything 200 by 60 pixels or smaller counts as a failed render.
        EXPECT_GT(image.width(), 200) << name.toStdString();
        EXPECT_GT(image.height(), 60) << name.toStdString();
        hmtest::ExpectDrawn(image, name.toStdString());
    }

    // Focus comes first, so the key clicks go to that field.
    static void Type(QWidget* dialog, const char* field, const char* text) {
        auto* f = dialog->findChild<QWidget*>(field);
        f->setFocus();
        QTest::keyClicks(f, text);
    }

    static std::unique_ptr<QApplication> s_app;
    static QString s_folder;
};

std::unique_ptr<QApplication> RodezozRenderTest::s_app;
QString RodezozRenderTest::s_folder;

TEST_F(RodezozRenderTest, EveryDialogInBothLanguages) {
    // Each dialog is rendered once for 1033 and once for 2052; the suffix keeps the two sets of
    // files apart.
    for (long lang : {1033L, 2052L}) {
        const QString suffix = lang == 2052 ? "_2052" : "_1033";
        // One channel is shared by every controller that takes one, within each language pass.
        auto channel = std::make_shared<DialogChannel>();

        VerifyPinController verify(channel, 30);
        verify.showUI(lang);
        Type(&verify, "m_userPwd", "1234");
        Save(&verify, "VerifyPin" + suffix);
        // Clicking the m_key checkbox switches the dialog; the second picture shows the result.
        verify.findChild<QCheckBox*>("m_key")->click();
        Settle();
        Save(&verify, "VerifyPinKeyboard" + suffix);
        // alertMsg opens an alert that CurrentAlert returns; the second call at 560 replaces it
        // with another one.
        verify.alertMsg(2, 3);
        Settle();
        ASSERT_NE(verify.CurrentAlert(), nullptr);
        Save(verify.CurrentAlert(), "VerifyPinWrongAlert" + suffix);
        verify.alertMsg(1, 0);
        Save(verify.CurrentAlert(), "VerifyPinFrozenAlert" + suffix);
        // Each dialog is closed before the next one is built, so grabs never capture an earlier
        // window.
        verify.closeWindow();

        ChangeUserPinController change(channel);
        change.showUI(lang);
        Type(&change, "m_oldPwd", "123456");
        Type(&change, "m_newPwd", "654321");
        Save(&change, "ChangePin" + suffix);
        change.closeWindow();

        SetPinController set(channel);
        set.showUI(lang);
        Save(&set, "SetPin" + suffix);
        set.cancelBtn();

        PressConfirmController press(channel);
        press.showUI("sign", lang);
        Save(&press, "PressConfirm" + suffix);
        press.closeWindow();

        WaitingController busy;
        busy.showUI("busy", lang);
        Save(&busy, "Waiting" + suffix);
        busy.closeWindow();

        DisplayWindMsgController message;
        message.showUI("note", lang);
        Save(&message, "DisplayWindMsg" + suffix);
        message.okBtn();

        TransInfoController info(channel);
        info.showUI(QString::fromUtf8(kTransaction), lang);
        Save(&info, "TransInfo" + suffix);
        info.closeWindow();
    }
}

}  // namespace
