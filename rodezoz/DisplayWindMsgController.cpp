/*
 * Builds a message window with a fixed tip and one OK button; showUI sets the button text and
 * title and shows the window without waiting, and both OK and a user dismissal finish with
 * kResultOk.
 */
#include "rodezoz/DisplayWindMsgController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace rodezoz {

DisplayWindMsgController::DisplayWindMsgController()
    : ExpandableViewController(nullptr, "DisplayWindMsgController") {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    m_tipMsg = AddTipLabel(layout, 320);
    m_tipMsg->setText(QStringLiteral("Message from the USB-Kestle."));
    m_okBtn = new QPushButton(this);
    m_okBtn->setObjectName(QStringLiteral("m_okBtn"));
    // As the default button, OK is pressed by Return.
    m_okBtn->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_okBtn);
    layout->addLayout(buttons);
    connect(m_okBtn, &QPushButton::clicked, this, [this] { okBtn(); });
}

void DisplayWindMsgController::showUI(const QString&, long langId) {
    m_langId = langId;
    // The last error is reset on each showing, so a result stored during an earlier showing is
    // cleared.
    m_lastErr = kResultOk;
    m_okBtn->setText(setStringValueforKey(texts::kOk));
    setWindowTitle(QStringLiteral("USB-Kestle"));
    // show, raise and activateWindow bring the window to the front and give it focus; none of them
    // waits for the user.
    show();
    raise();
    activateWindow();
}

}  // namespace rodezoz
