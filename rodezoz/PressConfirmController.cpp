#include "rodezoz/PressConfirmController.h"

#include <QVBoxLayout>

namespace rodezoz {

PressConfirmController::PressConfirmController(std::shared_ptr<DialogChannel> channel)
    : ExpandableViewController(std::move(channel), "PressConfirmController") {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    m_tipMsg = new QLabel(this);
    m_tipMsg->setObjectName(QStringLiteral("m_tipMsg"));
    m_tipMsg->setTextFormat(Qt::PlainText);
    m_tipMsg->setMinimumWidth(420);
    layout->addWidget(m_tipMsg);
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
