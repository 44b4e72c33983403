/*
 * Builds the set-PIN form of a new PIN and its confirmation. On OK it checks them and hands the
 * new PIN to the waiting caller. It finishes straight after Submit, without freezing the entry
 * through SetBusy.
 */
#include "rodezoz/SetPinController.h"

#include "rodezoz/PinRules.h"

namespace rodezoz {

SetPinController::SetPinController(std::shared_ptr<DialogChannel> channel)
    : PinDialogController(std::move(channel), "SetPinController") {
    m_pwdTip = MakeLabel("m_pwdTip");
    m_newPwdLabel = MakeLabel("m_newPwdLabel");
    m_confirmPwdLabel = MakeLabel("m_confirmPwdLabel");
    m_newPwd = MakeField("m_newPwd");
    m_confirmPwd = MakeField("m_confirmPwd");
    LayOutPinForm(m_pwdTip, {{m_newPwdLabel, m_newPwd}, {m_confirmPwdLabel, m_confirmPwd}});
}

void SetPinController::setLabelLang() {
    setWindowTitle(setStringValueforKey(texts::kSetPinTitle));
    // The tip shows the allowed range by filling kMinPinLength and kMaxPinLength into the
    // localized text.
    m_pwdTip->setText(FormatNumbers(setStringValueforKey(texts::kPinRange),
                                    {long(kMinPinLength), long(kMaxPinLength)}));
    m_newPwdLabel->setText(setStringValueforKey(texts::kSetNewPinLabel));
    m_confirmPwdLabel->setText(setStringValueforKey(texts::kConfirmLabel));
}

bool SetPinController::checkPinIntensity() {
    const PinCache& newPin = Entries()[0]->Cache();
    const PinCache& confirmPin = Entries()[1]->Cache();
    m_bIntensity = false;
    // Only the new PIN's length is checked; the confirmation must then match it exactly, so its
    // length follows. Example: new abc123 and confirm abc124 pass the length check and fail the
    // match.
    if (!IsPinLengthValid(newPin.Size())) {
        ShowAlert(FormatNumbers(setStringValueforKey(texts::kPinRange),
                                {long(kMinPinLength), long(kMaxPinLength)}),
                  false, nullptr);
        return false;
    }
    if (newPin != confirmPin) {
        ShowAlert(setStringValueforKey(texts::kNewPinsDiffer), false, nullptr);
        return false;
    }
    m_bIntensity = true;
    return true;
}

void SetPinController::okBtn() {
    if (HasEnded() || !checkPinIntensity()) return;
    DialogEvent event;
    // Copies the new PIN's cache into the event; the confirmation is not sent.
    event.first = Entries()[0]->Cache();
    Submit(std::move(event));
    // The entries are wiped right after the copy is handed over.
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(kResultOk);
}

}  // namespace rodezoz
