// The busy window: shown while the token works, closed by the caller (FrmCloseWindow).
#pragma once

#include <QLabel>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class WaitingController : public ExpandableViewController {
    Q_OBJECT
public:
    WaitingController();

    // text is carried along; the window shows its own message. Returns at once.
    void showUI(const QString& text, long langId);

private:
    QLabel* m_tipMsg = nullptr;
    QString m_strMsg;
};

}  // namespace rodezoz
