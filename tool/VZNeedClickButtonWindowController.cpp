/*
 * Shows a window-modal dialog asking the user to press the button on the token, with its text
 * chosen by setRetryTime. needShowWindow queues the showing on the dialog's thread, and
 * closeNeedWindow hides it.
 */
#include "tool/VZNeedClickButtonWindowController.h"

#include <QVBoxLayout>

#include "tool/Texts.h"

namespace hm {

VZNeedClickButtonWindowController::VZNeedClickButtonWindowController(QWidget* parent)
    : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    m_text = new QLabel(this);
    m_text->setObjectName("m_text");
    m_text->setWordWrap(true);
    layout->addWidget(m_text);
    setMinimumWidth(360);
    setRetryTime(0);
}

void VZNeedClickButtonWindowController::setRetryTime(long n) {
    struct Variant {
        const char* name;
        const char* text;
    };
    static const Variant kVariants[] = {
        {"verifyPinNeedClickButton", "Please press the button on the USB Key to verify the password."},
        {"verifyPinNeedClickButton2", "Please press the button on the USB Key again to verify the password."},
        {"changePasswordNeedClickButton", "Please press the button on the USB Key to change the password."},
    };
    // For example, n of 1 picks the first text and 2 the second; any other value, including the 0
    // the constructor passes, picks the change-password text.
    const Variant& v = kVariants[n == 1 ? 0 : n == 2 ? 1 : 2];
    setObjectName(v.name);
    m_text->setText(Tr(v.text));
}

void VZNeedClickButtonWindowController::showChangeWindow(QWidget* parent) {
    // The current window flags are passed along because QWidget::setParent with only a parent
    // resets them.
    if (parent) setParent(parent, windowFlags());
    open();
}

void VZNeedClickButtonWindowController::needShowWindow(QWidget* parent) {
    // Queued so the caller returns before the dialog opens; the parent is captured as a plain
    // pointer.
    QMetaObject::invokeMethod(this, [this, parent] { showChangeWindow(parent); }, Qt::QueuedConnection);
}

void VZNeedClickButtonWindowController::closeNeedWindow() { hide(); }

}  // namespace hm
