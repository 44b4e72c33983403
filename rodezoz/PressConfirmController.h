// Asks the user to press OK on the token. Only the caller closes it (FrmCloseWindow, once the
// token reports its button); the user cannot dismiss it here.
#pragma once

#include <QLabel>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class PressConfirmController : public ExpandableViewController {
    Q_OBJECT
public:
    explicit PressConfirmController(std::shared_ptr<DialogChannel> channel);

    // text is carried along; the window shows its own message.
    void showUI(const QString& text, long langId);

private:
    QLabel* m_tipMsg = nullptr;
    QString m_strMsg;
};

}  // namespace rodezoz
