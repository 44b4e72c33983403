// Asks for a new PIN twice when the token is being initialised, checks the entries and ends
// with the new PIN handed to the waiting caller (result 0), or with Cancel (15).
#pragma once

#include "rodezoz/PinDialogController.h"

namespace rodezoz {

class SetPinController : public PinDialogController {
    Q_OBJECT
public:
    explicit SetPinController(std::shared_ptr<DialogChannel> channel);

    void okBtn() override;
    bool checkPinIntensity();

protected:
    void setLabelLang() override;

private:
    CustomTextField* m_newPwd = nullptr;
    CustomTextField* m_confirmPwd = nullptr;
    QLabel* m_pwdTip = nullptr;
    QLabel* m_newPwdLabel = nullptr;
    QLabel* m_confirmPwdLabel = nullptr;
};

}  // namespace rodezoz
