#include "rodezoz/SetPinController.h"

#include <QGridLayout>
#include <QHBoxLayout>

#include "rodezoz/PinRules.h"

namespace rodezoz {

SetPinController::SetPinController(std::shared_ptr<DialogChannel> channel)
    : ExpandableViewController(std::move(channel), "SetPinController") {
    QWidget* box = BuildPinLayout();
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(20, 16, 20, 12);
    m_pwdTip = new QLabel(box);
    m_pwdTip->setObjectName(QStringLiteral("m_pwdTip"));
    m_newPwdLabel = new QLabel(box);
    m_newPwdLabel->setObjectName(QStringLiteral("m_newPwdLabel"));
    m_confirmPwdLabel = new QLabel(box);
    m_confirmPwdLabel->setObjectName(QStringLiteral("m_confirmPwdLabel"));
    m_newPwd = new CustomTextField(box);
    m_newPwd->setObjectName(QStringLiteral("m_newPwd"));
    m_confirmPwd = new CustomTextField(box);
    m_confirmPwd->setObjectName(QStringLiteral("m_confirmPwd"));
    m_okBtn = MakeButton("m_okBtn", texts::kOk);
    m_cancelBtn = MakeButton("m_cancelBtn", texts::kCancel);
    m_okBtn->setDefault(true);

    grid->addWidget(m_pwdTip, 0, 0, 1, 2);
    grid->addWidget(m_newPwdLabel, 1, 0);
    grid->addWidget(m_newPwd, 1, 1);
    grid->addWidget(m_confirmPwdLabel, 2, 0);
    grid->addWidget(m_confirmPwd, 2, 1);
    grid->addWidget(m_key, 3, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_okBtn);
    grid->addLayout(buttons, 4, 0, 1, 2);

    setTabOrder(m_newPwd, m_confirmPwd);
    setTabOrder(m_confirmPwd, m_okBtn);
    setTabOrder(m_okBtn, m_cancelBtn);

    AddPinEntry(m_newPwd);
    AddPinEntry(m_confirmPwd);
    connect(m_okBtn, &QPushButton::clicked, this, [this] { okBtn(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { cancelBtn(); });
    m_newPwd->setFocus();
    m_okBtn->setEnabled(false);
}

void SetPinController::setLabelLang() {
    setWindowTitle(setStringValueforKey(texts::kSetPinTitle));
    m_pwdTip->setText(FormatNumbers(setStringValueforKey(texts::kPinRange),
                                    {long(kMinPinLength), long(kMaxPinLength)}));
    m_newPwdLabel->setText(setStringValueforKey(texts::kSetNewPinLabel));
    m_confirmPwdLabel->setText(setStringValueforKey(texts::kConfirmLabel));
    m_key->setText(setStringValueforKey(texts::kSoftKeyboard));
    m_okBtn->setText(setStringValueforKey(texts::kOk));
    m_cancelBtn->setText(setStringValueforKey(texts::kCancel));
}

void SetPinController::showUI(long langId) {
    m_langId = langId;
    setLabelLang();
    m_lastErr = kResultOk;
    showUIThread();
    m_newPwd->setFocus();
}

void SetPinController::UpdateOkButton() { m_okBtn->setEnabled(AllPinsHaveMinimum()); }

bool SetPinController::checkPinIntensity() {
    const PinCache& newPin = Entries()[0]->Cache();
    const PinCache& confirmPin = Entries()[1]->Cache();
    m_bIntensity = false;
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
    event.first = Entries()[0]->Cache();
    Submit(std::move(event));
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(kResultOk);
}

void SetPinController::cancelBtn() {
    m_lastErr = kResultCancel;
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(m_lastErr);
}

}  // namespace rodezoz
