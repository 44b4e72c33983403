// A plain message window that the user closes with OK.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class DisplayWindMsgController : public ExpandableViewController {
    Q_OBJECT
public:
    DisplayWindMsgController();

    // text is carried along; the window shows its own message. Returns at once.
    void showUI(const QString& text, long langId);
    void okBtn() { Finish(kResultOk); }

protected:
    void UserDismiss() override { okBtn(); }

private:
    QLabel* m_tipMsg = nullptr;
    QPushButton* m_okBtn = nullptr;
};

}  // namespace rodezoz
