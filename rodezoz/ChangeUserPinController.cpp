#include "rodezoz/ChangeUserPinController.h"

#include <QGridLayout>
#include <QHBoxLayout>

#include "rodezoz/PinRules.h"

namespace rodezoz {

namespace {
constexpr int kPinFrozenAttempts = 6;

CustomTextField* MakeField(QWidget* parent, const char* name) {
    auto* field = new CustomTextField(parent);
    field->setObjectName(QString::fromLatin1(name));
    return field;
}

QLabel* MakeLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}
}  // namespace

ChangeUserPinController::ChangeUserPinController(std::shared_ptr<DialogChannel> channel)
    : ExpandableViewController(std::move(channel), "ChangeUserPinController") {
    QWidget* box = BuildPinLayout();
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(20, 16, 20, 12);
    m_pwdTip = MakeLabel(box, "m_pwdTip");
    m_oldPwdLabel = MakeLabel(box, "m_oldPwdLabel");
    m_newPwdLabel = MakeLabel(box, "m_newPwdLabel");
    m_confirmPwdLabel = MakeLabel(box, "m_confirmPwdLabel");
    m_oldPwd = MakeField(box, "m_oldPwd");
    m_newPwd = MakeField(box, "m_newPwd");
    m_confirmPwd = MakeField(box, "m_confirmPwd");
    m_okBtn = MakeButton("m_okBtn", texts::kOk);
    m_cancelBtn = MakeButton("m_cancelBtn", texts::kCancel);
    m_okBtn->setDefault(true);

    grid->addWidget(m_pwdTip, 0, 0, 1, 2);
    grid->addWidget(m_oldPwdLabel, 1, 0);
    grid->addWidget(m_oldPwd, 1, 1);
    grid->addWidget(m_newPwdLabel, 2, 0);
    grid->addWidget(m_newPwd, 2, 1);
    grid->addWidget(m_confirmPwdLabel, 3, 0);
    grid->addWidget(m_confirmPwd, 3, 1);
    grid->addWidget(m_key, 4, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_okBtn);
    grid->addLayout(buttons, 5, 0, 1, 2);

    setTabOrder(m_oldPwd, m_newPwd);
    setTabOrder(m_newPwd, m_confirmPwd);
    setTabOrder(m_confirmPwd, m_okBtn);
    setTabOrder(m_okBtn, m_cancelBtn);

    AddPinEntry(m_oldPwd);
    AddPinEntry(m_newPwd);
    AddPinEntry(m_confirmPwd);
    connect(m_okBtn, &QPushButton::clicked, this, [this] { okBtn(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { cancelBtn(true); });
    m_oldPwd->setFocus();
    m_okBtn->setEnabled(false);
}

void ChangeUserPinController::setLabelLang() {
    setWindowTitle(setStringValueforKey(texts::kChangePinTitle));
    m_pwdTip->setText(FormatNumbers(setStringValueforKey(texts::kPinRange),
                                    {long(kMinPinLength), long(kMaxPinLength)}));
    m_oldPwdLabel->setText(setStringValueforKey(texts::kOldPinLabel));
    m_newPwdLabel->setText(setStringValueforKey(texts::kNewPinLabel));
    m_confirmPwdLabel->setText(setStringValueforKey(texts::kConfirmLabel));
    m_key->setText(setStringValueforKey(texts::kSoftKeyboard));
    m_okBtn->setText(setStringValueforKey(texts::kOk));
    m_cancelBtn->setText(setStringValueforKey(texts::kCancel));
}

void ChangeUserPinController::showUI(long langId) {
    m_langId = langId;
    setLabelLang();
    m_lastErr = kResultOk;
    showUIThread();
    m_oldPwd->setFocus();
}

void ChangeUserPinController::UpdateOkButton() {
    m_okBtn->setEnabled(!m_busy && AllPinsHaveMinimum());
}

void ChangeUserPinController::SetBusy(bool busy) {
    m_busy = busy;
    _middleBoxView->setEnabled(!busy);
    Keyboard()->setEnabled(!busy);
    UpdateOkButton();
}

void ChangeUserPinController::ShowCheckMessage(const QString& message) {
    m_bIntensity = false;
    ShowAlert(message, false, nullptr);
}

bool ChangeUserPinController::checkPinIntensity() {
    const QString range = FormatNumbers(setStringValueforKey(texts::kPinRange),
                                        {long(kMinPinLength), long(kMaxPinLength)});
    const PinCache& oldPin = Entries()[0]->Cache();
    const PinCache& newPin = Entries()[1]->Cache();
    const PinCache& confirmPin = Entries()[2]->Cache();
    if (!IsPinLengthValid(oldPin.Size())) {
        ShowCheckMessage(range);
        return false;
    }
    if (oldPin == newPin) {
        ShowCheckMessage(setStringValueforKey(texts::kNewPinSameAsOld));
        return false;
    }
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
    SetBusy(true);
    Submit(std::move(event));
}

void ChangeUserPinController::SubmissionHandled() {
    if (HasEnded()) return;
    SetBusy(false);
}

void ChangeUserPinController::cancelBtn(bool fromCancelButton) {
    if (fromCancelButton) m_lastErr = kResultCancel;
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(m_lastErr);
}

void ChangeUserPinController::UserDismiss() {
    if (!m_busy) cancelBtn(true);
}

void ChangeUserPinController::alertMsg(int flag, int retryTimes) {
    if (HasEnded()) return;
    if (flag != 1 && flag != 2) {
        ExpandableViewController::alertMsg(flag, retryTimes);
        return;
    }
    m_flag = flag;
    const bool frozen = flag == 1;
    if (!frozen) m_oldPwd->setFocus();
    const QString message =
        frozen ? FormatNumbers(setStringValueforKey(texts::kPinFrozen), {kPinFrozenAttempts})
               : FormatNumbers(setStringValueforKey(texts::kPinWrong), {retryTimes});
    ShowAlert(message, frozen, [this](bool acknowledged) { methodDidEnd(acknowledged); });
}

void ChangeUserPinController::methodDidEnd(bool acknowledged) {
    if (acknowledged && (m_flag == 1 || m_flag == 3)) {
        m_flag = 0;
        cancelBtn(false);
    }
    m_bIntensity = false;
}

void ChangeUserPinController::closeWindow() {
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(m_lastErr);
}

}  // namespace rodezoz
