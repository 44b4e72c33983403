/*
 * Renames a token from a sheet with a single field. changeTokenName starts an operation for a slot
 * key and queues the sheet. The field's validator, set to lengths 4 and 32, switches both the OK
 * button and m_bUnderFormatter. OK sends the UTF-8 label to the token and shows the outcome in an
 * alert whose closing ends the sheet. setToken must be called first, because changeTokenName
 * refuses to start without a token.
 */
#include "tool/VZChangeTokenNameController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "tool/Texts.h"

namespace hm {

VZChangeTokenNameController::VZChangeTokenNameController(QMainWindow* mainWindow)
    : SheetBase(mainWindow) {
    setObjectName("VZChangeTokenNameController");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_newTokenName = new QLineEdit(this);
    m_newTokenName->setObjectName("m_newTokenName");
    m_newTokenNameFormatter = new VZNameFormatter(m_newTokenName);
    m_newTokenNameFormatter->setMinmumLength(4);
    m_newTokenNameFormatter->setMaxmumLength(32);
    m_newTokenName->setValidator(m_newTokenNameFormatter);
    auto* label = new QLabel(Tr("New USB Key Name"), this);
    label->setObjectName("m_newTokenNameLabel");
    form->addRow(label, m_newTokenName);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancelBtn = new QPushButton(Tr("Cancel"), this);
    m_cancelBtn->setObjectName("m_cancelBtn");
    m_okBtn = new QPushButton(Tr("OK"), this);
    m_okBtn->setObjectName("m_okBtn");
    m_okBtn->setDefault(true);
    // OK starts disabled and is enabled only by the validator's lengthMeet signal.
    m_okBtn->setEnabled(false);
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_okBtn);
    layout->addLayout(buttons);
    connect(m_okBtn, &QPushButton::clicked, this, &VZChangeTokenNameController::ok);
    connect(m_cancelBtn, &QPushButton::clicked, this, &VZChangeTokenNameController::cancel);
    connect(m_newTokenNameFormatter, &LengthValidator::lengthMeet, this,
            &VZChangeTokenNameController::LengthMeet);
    connect(m_newTokenNameFormatter, &LengthValidator::lengthNotMeet, this,
            &VZChangeTokenNameController::LengthNotMeet);
    setMinimumWidth(380);
}

bool VZChangeTokenNameController::changeTokenName(const QString& key) {
    if (!m_token || !beginOperation(key)) return false;
    QMetaObject::invokeMethod(this, [this] {
        showSheet(Tr("ChangeTokenName Title"));
        m_newTokenName->setFocus();
    }, Qt::QueuedConnection);
    return true;
}

void VZChangeTokenNameController::LengthMeet(LengthValidator*) {
    m_bUnderFormatter = true;
    m_okBtn->setEnabled(true);
}

void VZChangeTokenNameController::LengthNotMeet(LengthValidator*) {
    m_bUnderFormatter = false;
    m_okBtn->setEnabled(false);
}

void VZChangeTokenNameController::ok() {
    // Both guards are checked again because the sheet may have ended, or the length gone out of
    // range, since the button was enabled.
    if (!inProgress() || !m_bUnderFormatter) return;
    m_okBtn->setEnabled(false);
    const QByteArray label = m_newTokenName->text().toUtf8();
    // The new label reaches the token as UTF-8 bytes.
    const long result = m_token->changeTokenName(label.toStdString());
    showAlert(result == kTokenOk ? Tr("Change USB Key Name Successfully!")
                                 : Tr("Change USB Key Name Failed!"),
              true);
}

void VZChangeTokenNameController::cancel() { stop(); }

// Every alert here has its own OK, so any button marks the rename done and ends the sheet, whether
// it succeeded or failed.
void VZChangeTokenNameController::alertEnded(int) {
    m_changeRet = kRenameDone;
    stop();
}

void VZChangeTokenNameController::clearFields() {
    m_newTokenName->clear();
    // The flag is reset along with the text, so a reopened sheet starts with OK disabled.
    m_bUnderFormatter = false;
    m_okBtn->setEnabled(false);
}

}  // namespace hm
