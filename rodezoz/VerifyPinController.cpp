/*
 * Asks for the PIN in one field. okBtn checks its length against the maximum and against the
 * caller's buffer size, then submits it and stays frozen until SubmissionHandled, which runs after
 * the caller's callback.
 */
#include "rodezoz/VerifyPinController.h"

#include "rodezoz/PinRules.h"

namespace rodezoz {

VerifyPinController::VerifyPinController(std::shared_ptr<DialogChannel> channel,
                                         unsigned long capacity)
    : PinDialogController(std::move(channel), "VerifyPinController"), m_capacity(capacity) {
    m_userPwdLabel1 = MakeLabel("m_userPwdLabel1");
    m_userPwdLabel2 = MakeLabel("m_userPwdLabel2");
    m_userPwd = MakeField("m_userPwd");
    LayOutPinForm(m_userPwdLabel1, {{m_userPwdLabel2, m_userPwd}});
}

void VerifyPinController::setLabelLang() {
    setWindowTitle(setStringValueforKey(texts::kVerifyTitle));
    m_userPwdLabel1->setText(setStringValueforKey(texts::kVerifyPrompt));
    m_userPwdLabel2->setText(setStringValueforKey(texts::kVerifyFieldLabel));
}

void VerifyPinController::okBtn() {
    // Clicks are ignored while frozen or after the dialog has ended.
    if (m_busy || HasEnded()) return;
    const PinCache& pin = Entries().front()->Cache();
    // With capacity 8, a 10-character PIN shows the range alert and nothing is submitted.
    if (pin.Size() > kMaxPinLength || pin.Size() > m_capacity) {
        m_bIntensity = false;
        ShowAlert(FormatNumbers(setStringValueforKey(texts::kPinRange),
                                {long(kMinPinLength), long(kMaxPinLength)}),
                  false, nullptr);
        return;
    }
    m_bIntensity = true;
    DialogEvent event;
    event.first = pin;
    // Frozen before submitting, so a second click during the callback does nothing.
    SetBusy(true);
    Submit(std::move(event));
}

void VerifyPinController::SubmissionHandled() {
    // The dialog may have ended while the callback ran.
    if (HasEnded()) return;
    SetBusy(false);
    m_userPwd->setFocus();
}

void VerifyPinController::methodDidEnd(bool acknowledged) {
    // The acknowledgement is recorded before the base class handles the end.
    m_bIntensity = acknowledged;
    PinDialogController::methodDidEnd(acknowledged);
}

}  // namespace rodezoz
