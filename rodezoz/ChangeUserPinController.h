// Asks for the old PIN, the new PIN and its confirmation, checks them, and hands old and new
// PIN to the waiting caller, whose callback changes the PIN on the token while the dialog
// stays open; the caller then closes the dialog or has it show the wrong-PIN alert.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class ChangeUserPinController : public ExpandableViewController {
    Q_OBJECT
public:
    explicit ChangeUserPinController(std::shared_ptr<DialogChannel> channel);

    void showUI(long langId);
    void okBtn();
    void cancelBtn(bool fromCancelButton);
    // The first failing check shows its message; true when all pass.
    bool checkPinIntensity();

    bool AcceptsAlerts() const override { return true; }
    void alertMsg(int flag, int retryTimes) override;
    void closeWindow() override;
    void SubmissionHandled() override;

protected:
    void UpdateOkButton() override;
    void UserDismiss() override;

private:
    void setLabelLang();
    void SetBusy(bool busy);
    void ShowCheckMessage(const QString& message);
    void methodDidEnd(bool acknowledged);

    CustomTextField* m_oldPwd = nullptr;
    CustomTextField* m_newPwd = nullptr;
    CustomTextField* m_confirmPwd = nullptr;
    QLabel* m_pwdTip = nullptr;
    QLabel* m_oldPwdLabel = nullptr;
    QLabel* m_newPwdLabel = nullptr;
    QLabel* m_confirmPwdLabel = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    long m_flag = 0;
    bool m_bIntensity = false;
    bool m_busy = false;
};

}  // namespace rodezoz
