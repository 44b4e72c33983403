/*
 * Builds the change-PIN form of three labelled bullet fields under a length tip, fills its texts
 * from the language table, and on OK checks the three cached entries before sending old and new
 * PIN to the waiting caller. checkPinIntensity runs its checks in a fixed order and stops at the
 * first failure, each failure clearing m_bIntensity through ShowCheckMessage. okBtn submits only
 * after every check passes, and methodDidEnd clears the flag again after the base class has
 * handled the end.
 */
#include "rodezoz/ChangeUserPinController.h"

#include "rodezoz/PinRules.h"

namespace rodezoz {

ChangeUserPinController::ChangeUserPinController(std::shared_ptr<DialogChannel> channel)
    : PinDialogController(std::move(channel), "ChangeUserPinController") {
    m_pwdTip = MakeLabel("m_pwdTip");
    m_oldPwdLabel = MakeLabel("m_oldPwdLabel");
    m_newPwdLabel = MakeLabel("m_newPwdLabel");
    m_confirmPwdLabel = MakeLabel("m_confirmPwdLabel");
    m_oldPwd = MakeField("m_oldPwd");
    m_newPwd = MakeField("m_newPwd");
    m_confirmPwd = MakeField("m_confirmPwd");
    LayOutPinForm(
        m_pwdTip,
        {{m_oldPwdLabel, m_oldPwd}, {m_newPwdLabel, m_newPwd}, {m_confirmPwdLabel, m_confirmPwd}});
}

void ChangeUserPinController::setLabelLang() {
    setWindowTitle(setStringValueforKey(texts::kChangePinTitle));
    // The tip is the range text with its two %d marks filled by kMinPinLength, then kMaxPinLength,
    // the same string checkPinIntensity shows on a length failure.
    m_pwdTip->setText(FormatNumbers(setStringValueforKey(texts::kPinRange),
                                    {long(kMinPinLength), long(kMaxPinLength)}));
    m_oldPwdLabel->setText(setStringValueforKey(texts::kOldPinLabel));
    m_newPwdLabel->setText(setStringValueforKey(texts::kNewPinLabel));
    m_confirmPwdLabel->setText(setStringValueforKey(texts::kConfirmLabel));
}

void ChangeUserPinController::ShowCheckMessage(const QString& message) {
    m_bIntensity = false;
    ShowAlert(message, false, nullptr);
}

bool ChangeUserPinController::checkPinIntensity() {
    const QString range = FormatNumbers(setStringValueforKey(texts::kPinRange),
                                        {long(kMinPinLength), long(kMaxPinLength)});
    // Entries 0, 1 and 2 are read as old, new and confirmation PIN; the checks compare these
    // cached PINs and never the field text, which holds only bullets.
    const PinCache& oldPin = Entries()[0]->Cache();
    const PinCache& newPin = Entries()[1]->Cache();
    const PinCache& confirmPin = Entries()[2]->Cache();
    if (!IsPinLengthValid(oldPin.Size())) {
        ShowCheckMessage(range);
        return false;
    }
    // The old PIN's length is checked before this comparison, so an old PIN of the wrong length
    // gets the range message even when the new PIN equals it.
    if (oldPin == newPin) {
        ShowCheckMessage(setStringValueforKey(texts::kNewPinSameAsOld));
        return false;
    }
    // An empty new PIN fails here even if the confirmation is also empty, so it gets the differ
    // message rather than the range one.
    if (!newPin.Empty() && newPin == confirmPin) {
        if (!IsPinLengthValid(newPin.Size())) {
            ShowCheckMessage(range);
            return false;
        }
        m_bIntensity = true;
        return true;
    }
    ShowCheckMessage(setStringValueforKey(texts::kNewPinsDiffer));
    return false;
}

void ChangeUserPinController::okBtn() {
    if (m_busy || HasEnded()) return;
    m_lastErr = kResultOk;
    if (!checkPinIntensity()) return;
    DialogEvent event;
    event.first = Entries()[0]->Cache();
    event.second = Entries()[1]->Cache();
    // The dialog turns busy before Submit, so it is already marked busy while the caller's
    // callback works with the two PINs.
    SetBusy(true);
    Submit(std::move(event));
}

void ChangeUserPinController::methodDidEnd(bool acknowledged) {
    PinDialogController::methodDidEnd(acknowledged);
    m_bIntensity = false;
}

}  // namespace rodezoz
