/*
 * Builds a single tip label with the window's close button removed. On showUI it fills the label
 * with the press-confirm text in the chosen language and shows the window; the text argument is
 * not used.
 */
#include "rodezoz/PressConfirmController.h"

#include <QVBoxLayout>

namespace rodezoz {

PressConfirmController::PressConfirmController(std::shared_ptr<DialogChannel> channel)
    : ExpandableViewController(std::move(channel), "PressConfirmController") {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    m_tipMsg = AddTipLabel(layout, 420);
}

void PressConfirmController::showUI(const QString&, long langId) {
    if (HasEnded()) return;  // closed before it was shown
    m_langId = langId;
    m_strMsg = setStringValueforKey(texts::kPressConfirm);
    m_tipMsg->setText(m_strMsg);
    setWindowTitle(QStringLiteral("USB-Kestle"));
    m_lastErr = kResultOk;
    showUIThread();
}

}  // namespace rodezoz
