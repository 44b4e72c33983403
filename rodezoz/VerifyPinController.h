// Asks for the token's PIN. OK hands the PIN to the waiting caller, whose callback checks it
// with the token while the dialog stays open; the caller then closes the dialog or has it
// show the wrong-PIN or PIN-frozen alert.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class VerifyPinController : public ExpandableViewController {
    Q_OBJECT
public:
    // capacity: bytes the caller's PIN buffer holds; a longer PIN is refused here.
    VerifyPinController(std::shared_ptr<DialogChannel> channel, unsigned long capacity);

    void showUI(long langId);
    void okBtn();
    // fromCancelButton: the user pressed Cancel (result 15); otherwise the result stays.
    void cancelBtn(bool fromCancelButton);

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
    void methodDidEnd(bool acknowledged);

    CustomTextField* m_userPwd = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    QLabel* m_userPwdLabel1 = nullptr;
    QLabel* m_userPwdLabel2 = nullptr;
    unsigned long m_capacity;
    long m_flag = 0;
    bool m_bIntensity = false;
    bool m_busy = false;
};

}  // namespace rodezoz
