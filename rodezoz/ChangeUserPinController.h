// Asks for the old PIN, the new PIN and its confirmation, checks them, and hands old and new
// PIN to the waiting caller, whose callback changes the PIN on the token while the dialog
// stays open; the caller then closes the dialog or has it show the wrong-PIN alert.
#pragma once

#include "rodezoz/PinDialogController.h"

namespace rodezoz {

class ChangeUserPinController : public PinDialogController {
    Q_OBJECT
public:
    explicit ChangeUserPinController(std::shared_ptr<DialogChannel> channel);

    void okBtn() override;
    // The first failing check shows its message; true when all pass.
    bool checkPinIntensity();

protected:
    void setLabelLang() override;
    void methodDidEnd(bool acknowledged) override;

private:
    void ShowCheckMessage(const QString& message);

    CustomTextField* m_oldPwd = nullptr;
    CustomTextField* m_newPwd = nullptr;
    CustomTextField* m_confirmPwd = nullptr;
    QLabel* m_pwdTip = nullptr;
    QLabel* m_oldPwdLabel = nullptr;
    QLabel* m_newPwdLabel = nullptr;
    QLabel* m_confirmPwdLabel = nullptr;
};

}  // namespace rodezoz
