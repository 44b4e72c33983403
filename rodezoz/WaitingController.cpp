#include "rodezoz/WaitingController.h"

#include <QVBoxLayout>

namespace rodezoz {

WaitingController::WaitingController() : ExpandableViewController(nullptr, "WaitingController") {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    m_tipMsg = new QLabel(this);
    m_tipMsg->setObjectName(QStringLiteral("m_tipMsg"));
    m_tipMsg->setTextFormat(Qt::PlainText);
    m_tipMsg->setMinimumWidth(360);
    layout->addWidget(m_tipMsg);
}

void WaitingController::showUI(const QString&, long langId) {
    m_langId = langId;
    m_strMsg = setStringValueforKey(texts::kBusy);
    m_tipMsg->setText(QString(m_strMsg).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    setWindowTitle(QStringLiteral("USB-Kestle"));
    show();
    raise();
    activateWindow();
}

}  // namespace rodezoz
