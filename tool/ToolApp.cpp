/*
 * Starts the tool. Only the lock's owner goes on to load the module, show the main window and
 * start slot monitoring, and the aboutToQuit connection stops the monitor while the event loop
 * winds down.
 */
#include "tool/ToolApp.h"

#include <QApplication>
#include <QMessageBox>

#include "tool/SingleInstance.h"
#include "tool/Texts.h"
#include "tool/VZAppDelegate.h"
#include "tool/VZMgrCPKCS11.h"

namespace hm {

QMessageBox* MakeSecondInstanceAlert(QWidget* parent) {
    auto* alert = new QMessageBox(parent);
    alert->setObjectName("secondInstanceAlert");
    alert->setWindowTitle(QString::fromUtf8("用户提示"));
    alert->setText(QString::fromUtf8(
        "Vormid_UsbKeyTools应用程序已经打开，一次只能打开一个应用程序"));
    alert->setIcon(QMessageBox::Warning);
    alert->addButton("OK", QMessageBox::AcceptRole);
    return alert;
}

int RunTool(QApplication& app) {
    // A second instance shows a modal warning and exits with 1. A lock failure also exits with 1,
    // but shows nothing here, since CheckSingleOn has already logged it.
    switch (CheckSingleOn(SingleInstancePath())) {
        case SingleState::Owner: break;
        case SingleState::Another: {
            QMessageBox* alert = MakeSecondInstanceAlert(nullptr);
            alert->exec();
            delete alert;
            return 1;
        }
        case SingleState::Failed: return 1;
    }
    VZMgrCPKCS11* module = VZMgrCPKCS11::getVZMgrCPKCS11Inst();
    if (module == nullptr) return 0;  // no module, no tool: end quietly

    // The window lives in this stack frame, so it outlasts app.exec, and its destructor calls
    // stopMonitor as well.
    VZAppDelegate window;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &VZAppDelegate::stopMonitor);
    window.show();
    window.startMonitor(module);
    return app.exec();
}

}  // namespace hm
