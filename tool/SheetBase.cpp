/*
 * Base for window-modal sheets. beginOperation claims the single operation and records its key,
 * subclasses then call showSheet, and stop() ends it: the main window's title is restored, any
 * alert is dropped, fields are cleared and ended carries m_changeRet and the key. Alerts report
 * back through alertEnded with the code of their single button.
 */
#include "tool/SheetBase.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QMainWindow>
#include <QMessageBox>

#include "tool/Texts.h"

namespace hm {

SheetBase::SheetBase(QMainWindow* mainWindow) : QDialog(mainWindow), m_mainWindow(mainWindow) {
    setWindowModality(Qt::WindowModal);
}

bool SheetBase::beginOperation(const QString& key) {
    // A second begin while one runs is refused, and the result is reset so an earlier operation's
    // value is not reported.
    if (m_inProgress) return false;
    m_inProgress = true;
    m_key = key;
    m_changeRet = 0;
    return true;
}

void SheetBase::showSheet(const QString& title) {
    setWindowTitle(title);
    if (m_mainWindow) m_mainWindow->setWindowTitle(title);
    open();
    raise();
    activateWindow();
}

void SheetBase::stop() {
    if (!m_inProgress) return;
    m_inProgress = false;
    // showSheet replaced this title with the sheet's own.
    if (m_mainWindow) m_mainWindow->setWindowTitle(Tr("App Title"));
    if (m_alert) {
        // Disconnecting first keeps the alert's button from reaching alertEnded after the
        // operation has ended.
        m_alert->disconnect(this);
        m_alert->hide();
        m_alert->deleteLater();
        m_alert = nullptr;
    }
    clearFields();
    hide();
    emit ended(m_changeRet, m_key);
}

void SheetBase::reject() {
    // Esc or closing the window during an operation goes through stop, so ended is still emitted.
    if (m_inProgress) stop();
    else QDialog::reject();
}

void SheetBase::showAlert(const QString& text, bool ownOkButton, QWidget* over) {
    if (m_alert) m_alert->deleteLater();
    m_alert = new QMessageBox(over ? over : this);
    m_alert->setObjectName("alert");
    m_alert->setWindowModality(Qt::WindowModal);
    m_alert->setText(text);
    m_alert->setIcon(QMessageBox::Information);
    QAbstractButton* ok = m_alert->addButton(Tr("OK"), ownOkButton ? QMessageBox::AcceptRole
                                                                   : QMessageBox::RejectRole);
    ok->setObjectName("alertOk");
    // The code tells alertEnded whether the alert with its own OK button or the other kind was
    // answered.
    const int code = ownOkButton ? kFirstButton : kOtherButton;
    connect(m_alert, &QMessageBox::buttonClicked, this, [this, code] {
        // m_alert is cleared before alertEnded, so the handler may show a new alert or stop
        // without touching this one.
        QMessageBox* alert = m_alert;
        m_alert = nullptr;
        if (alert) alert->deleteLater();
        alertEnded(code);
    });
    m_alert->open();
}

}  // namespace hm
