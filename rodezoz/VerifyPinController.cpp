#include "rodezoz/VerifyPinController.h"

#include <QGridLayout>
#include <QHBoxLayout>

#include "rodezoz/PinRules.h"

namespace rodezoz {

namespace {
constexpr int kPinFrozenAttempts = 6;
}

VerifyPinController::VerifyPinController(std::shared_ptr<DialogChannel> channel,
                                         unsigned long capacity)
    : ExpandableViewController(std::move(channel), "VerifyPinController"), m_capacity(capacity) {
    QWidget* box = BuildPinLayout();
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(20, 16, 20, 12);
    m_userPwdLabel1 = new QLabel(box);
    m_userPwdLabel1->setObjectName(QStringLiteral("m_userPwdLabel1"));
    m_userPwdLabel2 = new QLabel(box);
    m_userPwdLabel2->setObjectName(QStringLiteral("m_userPwdLabel2"));
    m_userPwd = new CustomTextField(box);
    m_userPwd->setObjectName(QStringLiteral("m_userPwd"));
    m_okBtn = MakeButton("m_okBtn", texts::kOk);
    m_cancelBtn = MakeButton("m_cancelBtn", texts::kCancel);
    m_okBtn->setDefault(true);

    grid->addWidget(m_userPwdLabel1, 0, 0, 1, 2);
    grid->addWidget(m_userPwdLabel2, 1, 0);
    grid->addWidget(m_userPwd, 1, 1);
    grid->addWidget(m_key, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_okBtn);
    grid->addLayout(buttons, 3, 0, 1, 2);

    AddPinEntry(m_userPwd);
    connect(m_okBtn, &QPushButton::clicked, this, [this] { okBtn(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { cancelBtn(true); });
    m_userPwd->setFocus();
    m_okBtn->setEnabled(false);
}

void VerifyPinController::setLabelLang() {
    setWindowTitle(setStringValueforKey(texts::kVerifyTitle));
    m_userPwdLabel1->setText(setStringValueforKey(texts::kVerifyPrompt));
    m_userPwdLabel2->setText(setStringValueforKey(texts::kVerifyFieldLabel));
    m_key->setText(setStringValueforKey(texts::kSoftKeyboard));
    m_okBtn->setText(setStringValueforKey(texts::kOk));
    m_cancelBtn->setText(setStringValueforKey(texts::kCancel));
}

void VerifyPinController::showUI(long langId) {
    m_langId = langId;
    setLabelLang();
    m_lastErr = kResultOk;
    showUIThread();
    m_userPwd->setFocus();
}

void VerifyPinController::UpdateOkButton() { m_okBtn->setEnabled(!m_busy && AllPinsHaveMinimum()); }

void VerifyPinController::SetBusy(bool busy) {
    // While the caller checks a PIN with the token the entry is frozen, so the same PIN
    // cannot be sent twice.
    m_busy = busy;
    _middleBoxView->setEnabled(!busy);
    Keyboard()->setEnabled(!busy);
    UpdateOkButton();
    if (!busy) m_userPwd->setFocus();
}

void VerifyPinController::okBtn() {
    if (m_busy || HasEnded()) return;
    const PinCache& pin = Entries().front()->Cache();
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
    SetBusy(true);
    Submit(std::move(event));
}

void VerifyPinController::SubmissionHandled() {
    if (!HasEnded()) SetBusy(false);
}

void VerifyPinController::cancelBtn(bool fromCancelButton) {
    if (fromCancelButton) m_lastErr = kResultCancel;
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(m_lastErr);
}

void VerifyPinController::UserDismiss() {
    if (!m_busy) cancelBtn(true);
}

void VerifyPinController::alertMsg(int flag, int retryTimes) {
    if (HasEnded()) return;
    if (flag != 1 && flag != 2) {
        ExpandableViewController::alertMsg(flag, retryTimes);
        return;
    }
    m_flag = flag;
    const bool frozen = flag == 1;
    const QString message =
        frozen ? FormatNumbers(setStringValueforKey(texts::kPinFrozen), {kPinFrozenAttempts})
               : FormatNumbers(setStringValueforKey(texts::kPinWrong), {retryTimes});
    ShowAlert(message, frozen, [this](bool acknowledged) { methodDidEnd(acknowledged); });
}

void VerifyPinController::methodDidEnd(bool acknowledged) {
    if (!acknowledged) {
        m_bIntensity = false;
        return;
    }
    m_bIntensity = true;
    if (m_flag == 1 || m_flag == 3) {
        // A frozen PIN ends the dialog once the user has read why; the result stays 0.
        m_flag = 0;
        cancelBtn(false);
    }
}

void VerifyPinController::closeWindow() {
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(m_lastErr);
}

}  // namespace rodezoz
