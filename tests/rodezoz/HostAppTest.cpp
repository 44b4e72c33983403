// A host that runs its own QApplication and calls the library from its GUI thread, as the
// token tool does: the dialogs use the host's application and its thread stays responsive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <thread>

#include "rodezoz/CustomTextField.h"
#include "rodezoz/JW_RODezoz.h"

namespace {

QWidget* VisibleWindow(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) return w;
    return nullptr;
}

struct Probe {
    std::string pin;
    std::thread::id thread;
};

void CloseOnPin(void* args, char* pin, unsigned long length) {
    auto* probe = static_cast<Probe*>(args);
    probe->pin.assign(pin, length);
    probe->thread = std::this_thread::get_id();
    FrmCloseWindow(1);
}

TEST(RodezozHostAppTest, DialogsRunOnTheHostsGuiThread) {
    static int argc = 1;
    static char name[] = "host";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    // Answer the PIN dialog from the host's own event loop once it is up.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* dialog = VisibleWindow("VerifyPinController");
        if (!dialog) return;
        answer.stop();
        auto* field = dialog->findChild<rodezoz::CustomTextField*>("m_userPwd");
        field->setFocus();
        QTest::keyClicks(field, "123456");
        dialog->findChild<QPushButton*>("m_okBtn")->click();
    });
    answer.start(10);
    Probe probe;
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, 1033, CloseOnPin, &probe, pin, sizeof pin), 0);
    EXPECT_EQ(probe.pin, "123456");
    EXPECT_EQ(probe.thread, std::this_thread::get_id());

    // A watcher thread closes the press-confirm window while the GUI thread waits in it
    // (or before it is up, which closes it as soon as it comes).
    std::thread watcher([] { FrmCloseWindow(1); });
    EXPECT_EQ(FrmPressConfirm("sign", 1, 1033), 0);
    watcher.join();
}

}  // namespace
