/*
 * Runs a modal-looking busy window with one message label and no close button; showUI fills the
 * label and brings the window forward, and closing it is left to the caller.
 */
#include "rodezoz/WaitingController.h"

#include <QVBoxLayout>

namespace rodezoz {

WaitingController::WaitingController() : ExpandableViewController(nullptr, "WaitingController") {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    m_tipMsg = AddTipLabel(layout, 360);
}

void WaitingController::showUI(const QString&, long langId) {
    m_langId = langId;
    m_strMsg = setStringValueforKey(texts::kBusy);
    // The busy text may carry CRLF breaks, and the label gets plain "\n" breaks instead.
    m_tipMsg->setText(QString(m_strMsg).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    setWindowTitle(QStringLiteral("USB-Kestle"));
    show();
    raise();
    activateWindow();
}

}  // namespace rodezoz
