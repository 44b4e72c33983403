// Asks for the token's PIN. OK hands the PIN to the waiting caller, whose callback checks it
// with the token while the dialog stays open; the caller then closes the dialog or has it
// show the wrong-PIN or PIN-frozen alert.
#pragma once

#include "rodezoz/PinDialogController.h"

namespace rodezoz {

class VerifyPinController : public PinDialogController {
    Q_OBJECT
public:
    // capacity: bytes the caller's PIN buffer holds; a longer PIN is refused here.
    VerifyPinController(std::shared_ptr<DialogChannel> channel, unsigned long capacity);

    void okBtn() override;
    void SubmissionHandled() override;

protected:
    void setLabelLang() override;
    void methodDidEnd(bool acknowledged) override;

private:
    CustomTextField* m_userPwd = nullptr;
    QLabel* m_userPwdLabel1 = nullptr;
    QLabel* m_userPwdLabel2 = nullptr;
    unsigned long m_capacity;
};

}  // namespace rodezoz
