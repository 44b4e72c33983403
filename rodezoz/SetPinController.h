// Asks for a new PIN twice when the token is being initialised, checks the entries and ends
// with the new PIN handed to the waiting caller (result 0), or with Cancel (15).
#pragma once

#include <QLabel>
#include <QPushButton>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class SetPinController : public ExpandableViewController {
    Q_OBJECT
public:
    explicit SetPinController(std::shared_ptr<DialogChannel> channel);

    void showUI(long langId);
    void okBtn();
    void cancelBtn();
    bool checkPinIntensity();

protected:
    void UpdateOkButton() override;
    void UserDismiss() override { cancelBtn(); }

private:
    void setLabelLang();

    CustomTextField* m_newPwd = nullptr;
    CustomTextField* m_confirmPwd = nullptr;
    QLabel* m_pwdTip = nullptr;
    QLabel* m_newPwdLabel = nullptr;
    QLabel* m_confirmPwdLabel = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    bool m_bIntensity = false;
};

}  // namespace rodezoz
