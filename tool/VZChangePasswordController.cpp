/*
 * Changes a token's PIN from a sheet that comes in one of two forms: with an old-PIN field, or
 * without one, in which case the factory default PIN stands in for the old PIN. changePassword
 * starts an operation for a slot key and queues the sheet. Each field's length validator reports
 * into a set, and that set gates the OK button. OK queues okThread, which runs checkAndChange and
 * then ends the sheet, shows an alert, or stops and emits needNormalSheet when the forced sheet's
 * default PIN is refused. setToken must come first, because changePassword refuses to start
 * without a token.
 */
#include "tool/VZChangePasswordController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <string.h>
#include <strings.h>

#include "runtime/ModuleConfig.h"
#include "runtime/SecureBytes.h"
#include "tool/PinRules.h"
#include "tool/Texts.h"
#include "tool/ToolSettings.h"

namespace hm {

namespace {

// A UTF-8 copy of a field's text that wipes itself.
struct PinBytes {
    // Holds the PIN as UTF-8; it is empty when built from a null field, which is how the forced
    // sheet's absent old-PIN field reads.
    std::string bytes;
    explicit PinBytes(const QLineEdit* field) {
        if (field == nullptr) return;
        QByteArray utf8 = field->text().toUtf8();
        bytes.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
        // The temporary QByteArray is wiped before it is freed, so that copy of the PIN does not
        // outlive this constructor.
        SecureWipe(utf8.data(), static_cast<size_t>(utf8.size()));
    }
    // Runs on every exit from checkAndChange, including the early returns.
    ~PinBytes() { SecureWipe(bytes.data(), bytes.size()); }
};

}  // namespace

VZChangePasswordController::VZChangePasswordController(QMainWindow* mainWindow, bool withOld)
    : SheetBase(mainWindow) {
    setObjectName(withOld ? "changePassword" : "forceChangePassword");
    auto* layout = new QVBoxLayout(this);
    m_infoTextFieldCell = new QLabel(this);
    m_infoTextFieldCell->setObjectName("m_infoTextFieldCell");
    m_infoTextFieldCell->setWordWrap(true);
    layout->addWidget(m_infoTextFieldCell);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    // Only the normal sheet gets an old-PIN field; its absence is what isForced() tests and what
    // makes getFlags skip that formatter.
    if (withOld) {
        m_oldPassword = addPinField("m_oldPassword", "Enter Old Password",
                                    m_oldInfoTextFieldCell, m_oldPasswordFormatter);
        m_oldInfoTextFieldCell->setObjectName("m_oldInfoTextFieldCell");
        form->addRow(m_oldInfoTextFieldCell, m_oldPassword);
    }
    m_newPassword = addPinField("m_newPassword", "Enter New Password", m_newInfoTextFieldCell,
                                m_newPasswordFormatter);
    m_newInfoTextFieldCell->setObjectName("m_newInfoTextFieldCell");
    form->addRow(m_newInfoTextFieldCell, m_newPassword);
    m_reNewPassword = addPinField("m_reNewPassword", "Re-Enter New Password",
                                  m_reNewInfoTextFieldCell, m_reNewPasswordFormatter);
    m_reNewInfoTextFieldCell->setObjectName("m_reNewInfoTextFieldCell");
    form->addRow(m_reNewInfoTextFieldCell, m_reNewPassword);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancel = new QPushButton(Tr("Cancel"), this);
    m_cancel->setObjectName("m_cancel");
    m_okBtn = new QPushButton(Tr("OK"), this);
    m_okBtn->setObjectName("m_okBtn");
    m_okBtn->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_okBtn);
    layout->addLayout(buttons);
    connect(m_okBtn, &QPushButton::clicked, this, &VZChangePasswordController::ok);
    connect(m_cancel, &QPushButton::clicked, this, &VZChangePasswordController::cancel);
    setMinimumWidth(420);
    initNormalInfo();
}

QLineEdit* VZChangePasswordController::addPinField(const char* name, const char* labelKey,
                                                   QLabel*& label,
                                                   VZPasswordFormatter*& formatter) {
    auto* field = new QLineEdit(this);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    // Input methods are turned off so characters come straight from the keyboard into the masked
    // field.
    field->setAttribute(Qt::WA_InputMethodEnabled, false);
    formatter = new VZPasswordFormatter(field);
    field->setValidator(formatter);
    // Every field's validator feeds the same two slots, which keep m_dictUnderFormatter matched to
    // the fields that currently have an acceptable length.
    connect(formatter, &LengthValidator::lengthMeet, this, &VZChangePasswordController::lengthMeet);
    connect(formatter, &LengthValidator::lengthNotMeet, this,
            &VZChangePasswordController::lengthNotMeet);
    label = new QLabel(Tr(labelKey), this);
    return field;
}

void VZChangePasswordController::initNormalInfo() {
    m_okBtn->setText(Tr("OK"));
    m_cancel->setText(Tr("Cancel"));
    m_infoTextFieldCell->setText(Tr("ChangePassword Description"));
    // Emptying the set keeps OK disabled until each field reports an acceptable length again.
    m_dictUnderFormatter.clear();
    setOkBtnEnable();
    (m_oldPassword ? m_oldPassword : m_newPassword)->setFocus();
}

bool VZChangePasswordController::changePassword(const QString& key) {
    // beginOperation is only tried when a token is set, so a missing token never claims the
    // operation.
    if (!m_token || !beginOperation(key)) return false;
    QMetaObject::invokeMethod(this, [this] {
        showSheet(Tr("ChangePassword Title"));
        initNormalInfo();
    }, Qt::QueuedConnection);
    return true;
}

bool VZChangePasswordController::getFlags(LengthValidator* formatter, bool flag) const {
    // A null formatter stands for a field the sheet lacks, so it passes with the flag it is given.
    // For example, on the forced sheet with the new and re-entered PINs both in the set, enable
    // stays true through the old-PIN check.
    if (formatter == nullptr) return flag;
    return m_dictUnderFormatter.count(formatter) > 0;
}

void VZChangePasswordController::setOkBtnEnable() {
    // OK needs a non-empty set with every existing field's validator in it; the && chain stops at
    // the first one missing.
    bool enable = !m_dictUnderFormatter.empty();
    enable = enable && getFlags(m_newPasswordFormatter, enable);
    enable = enable && getFlags(m_reNewPasswordFormatter, enable);
    enable = enable && getFlags(m_oldPasswordFormatter, enable);
    m_okBtn->setEnabled(enable);
}

void VZChangePasswordController::lengthMeet(LengthValidator* validator) {
    m_dictUnderFormatter.insert(validator);
    setOkBtnEnable();
}

void VZChangePasswordController::lengthNotMeet(LengthValidator* validator) {
    m_dictUnderFormatter.erase(validator);
    setOkBtnEnable();
}

void VZChangePasswordController::ok() {
    // Disabled at once so a second click cannot queue a second change; the queued okThread runs
    // after this click handler returns.
    m_okBtn->setEnabled(false);
    QMetaObject::invokeMethod(this, &VZChangePasswordController::okThread, Qt::QueuedConnection);
}

void VZChangePasswordController::cancel() { stop(); }

// The return value says whether the alert gets its own OK, which ends the sheet in alertEnded. A
// false return leaves the sheet open, with its fields cleared for another try.
bool VZChangePasswordController::getChangeErr(long result, long retries, QString& message) {
    switch (result) {
        case kTokenOk: message = Tr("Change USB Key password successfully!"); return true;
        case kTokenPinIncorrect:
            if (retries == 0) {
                message = Tr("USB Key password locked.");
                return true;
            }
            if (retries == 1) {
                message = Tr("Incorrect password. \r\nNow is't the last chance to try.\r\n"
                             "If the password is still incorrect, the token will be blocked.");
                return false;
            }
            // For example, with retries 3 the %ld in the translated text becomes 3. The counts 0
            // and 1 are caught above with their own messages.
            message = Tr("USB Key password is wrong, you can try %ld times.");
            message.replace("%ld", QString::number(retries));
            return false;
        case kTokenOtherError:
            message = Tr("Password is too weak! Click \"OK\" to set this weak password or click "
                         "\"Cancel\" to re-enter new password.");
            return false;
        case kTokenBadInput: message = Tr("Input password has something error!"); return false;
        // An empty message makes okThread stop the sheet without showing any alert.
        case kTokenCancelled: message.clear(); return true;
        case kTokenPinLocked: message = Tr("USB Key password locked."); return true;
        default: return false;
    }
}

// The checks in order; the token is called only when every one passes.
QString VZChangePasswordController::checkAndChange(bool& ownOk, bool& fallBack) {
    // Both outputs are reset first, so an early return reports a plain error that the user can
    // retry.
    ownOk = false;
    fallBack = false;
    PinBytes newPin(m_newPassword);
    // Strength is checked before the match with the re-entered field, so a weak PIN is reported
    // even when the two fields differ.
    if (IntensityCheck(newPin.bytes.data(), newPin.bytes.size()) != 0)
        return Tr("New password is not secure, please enter again.");
    if (m_newPassword->text() != m_reNewPassword->text())
        return Tr("Please ensure the new USB Key password is consistent!");
    PinBytes oldPin(m_oldPassword);
    // On the forced sheet the default PIN replaces the missing old field; on the normal sheet an
    // empty old PIN is refused before the token is called.
    if (isForced()) oldPin.bytes = ToolDefaultUserPin();
    else if (oldPin.bytes.empty()) return Tr("Input password has something error!");

    // With no retries left the token is not called at all, and this alert ends the sheet.
    if (m_token->getRetryTimes() < 1) {
        ownOk = true;
        return Tr("Because you have continuously entered wrong password six times, your USB Key "
                  "has been locked; in order to use this USB Key again, you have to unlock it "
                  "and please contact Ashcombe Bank.");
    }
    const long result = m_token->changePassword(oldPin.bytes, newPin.bytes);
    // The default PIN is tried once; the user then types the old PIN on the normal sheet.
    if (isForced() && result == kTokenPinIncorrect) {
        fallBack = true;
        return {};
    }
    QString message;
    // The retry count is read only after a wrong PIN; for any other result getChangeErr does not
    // use it.
    const long retries = result == kTokenPinIncorrect ? m_token->getRetryTimes() : 0;
    ownOk = getChangeErr(result, retries, message);
    return message;
}

void VZChangePasswordController::okThread() {
    if (!inProgress()) return;
    bool ownOk = false, fallBack = false;
    const QString message = checkAndChange(ownOk, fallBack);
    // The key is read before stop(), so the signal carries the slot key of the operation that just
    // ended.
    if (fallBack) {
        const QString key = contextKey();
        stop();
        emit needNormalSheet(key);
        return;
    }
    if (!message.isEmpty()) {
        // Success also comes through here, so it is shown as an alert and the sheet ends from
        // alertEnded.
        showAlert(message, ownOk);
        return;
    }
    stop();
}

void VZChangePasswordController::alertEnded(int code) {
    if (code == kFirstButton) {
        stop();
        return;
    }
    // Any other button keeps the sheet open, clears the fields for a new attempt and focuses the
    // first field present.
    clearFields();
    (m_oldPassword ? m_oldPassword : m_newPassword)->setFocus();
}

void VZChangePasswordController::clearFields() {
    for (QLineEdit* field : {m_oldPassword, m_newPassword, m_reNewPassword})
        if (field) field->clear();
    // The set is emptied here as well, so OK stays off until each field is filled in again.
    m_dictUnderFormatter.clear();
    setOkBtnEnable();
}

}  // namespace hm
