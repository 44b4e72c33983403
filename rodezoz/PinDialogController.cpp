/*
 * Builds the shared PIN form and drives the dialog's end. Subclasses create labels and fields with
 * MakeLabel and MakeField, pass them to LayOutPinForm (which registers each field as an entry in
 * row order), and implement okBtn. showUI sets the language and labels before showing. Cancel,
 * window close and an acknowledged alert all end through cancelBtn, which wipes the PINs before
 * Finish.
 */
#include "rodezoz/PinDialogController.h"

#include <QGridLayout>
#include <QHBoxLayout>

#include "rodezoz/PinRules.h"

namespace rodezoz {

namespace {
// Shown in the PIN-frozen alert in place of a retry count.
constexpr int kPinFrozenAttempts = 6;
}

PinDialogController::PinDialogController(std::shared_ptr<DialogChannel> channel,
                                         const char* className)
    : ExpandableViewController(std::move(channel), className) {
    BuildPinLayout();
}

QLabel* PinDialogController::MakeLabel(const char* name) {
    auto* label = new QLabel(_middleBoxView);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

CustomTextField* PinDialogController::MakeField(const char* name) {
    auto* field = new CustomTextField(_middleBoxView);
    field->setObjectName(QString::fromLatin1(name));
    return field;
}

void PinDialogController::LayOutPinForm(QLabel* tip, const std::vector<Row>& rows) {
    auto* grid = new QGridLayout(_middleBoxView);
    grid->setContentsMargins(20, 16, 20, 12);
    m_okBtn = MakeButton("m_okBtn", texts::kOk);
    m_cancelBtn = MakeButton("m_cancelBtn", texts::kCancel);
    m_okBtn->setDefault(true);

    grid->addWidget(tip, 0, 0, 1, 2);
    int row = 1;
    for (const Row& r : rows) {
        grid->addWidget(r.first, row, 0);
        grid->addWidget(r.second, row, 1);
        ++row;
    }
    grid->addWidget(m_key, row, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_okBtn);
    grid->addLayout(buttons, row + 1, 0, 1, 2);

    // Tab runs through the fields in row order, then OK, then Cancel. rows must not be empty,
    // since back and front are used.
    for (size_t i = 1; i < rows.size(); ++i) setTabOrder(rows[i - 1].second, rows[i].second);
    setTabOrder(rows.back().second, m_okBtn);
    setTabOrder(m_okBtn, m_cancelBtn);

    // Entries are added in row order, so Entries()[0] is the first row's field.
    for (const Row& r : rows) AddPinEntry(r.second);
    connect(m_okBtn, &QPushButton::clicked, this, [this] { okBtn(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { cancelBtn(true); });
    rows.front().second->setFocus();
    // Stays disabled until UpdateOkButton sees every entry at the minimum length.
    m_okBtn->setEnabled(false);
}

void PinDialogController::showUI(long langId) {
    // The language id is set before setLabelLang, so the labels come out in that language.
    m_langId = langId;
    setLabelLang();
    m_key->setText(setStringValueforKey(texts::kSoftKeyboard));
    m_okBtn->setText(setStringValueforKey(texts::kOk));
    m_cancelBtn->setText(setStringValueforKey(texts::kCancel));
    m_lastErr = kResultOk;
    showUIThread();
    Entries().front()->Field()->setFocus();
}

// Both conditions are needed: a pending check disables OK even when every entry is long enough.
void PinDialogController::UpdateOkButton() { m_okBtn->setEnabled(!m_busy && AllPinsHaveMinimum()); }

void PinDialogController::SetBusy(bool busy) {
    m_busy = busy;
    _middleBoxView->setEnabled(!busy);
    Keyboard()->setEnabled(!busy);
    UpdateOkButton();
}

void PinDialogController::SubmissionHandled() {
    // Once the dialog has ended, its widgets are left as they are.
    if (!HasEnded()) SetBusy(false);
}

void PinDialogController::cancelBtn(bool fromCancelButton) {
    // Other paths keep m_lastErr, which showUI set to kResultOk unless it has changed since.
    if (fromCancelButton) m_lastErr = kResultCancel;
    // PINs are wiped before Finish, so no entered characters outlive the dialog.
    ClearPins();
    m_okBtn->setEnabled(false);
    Finish(m_lastErr);
}

void PinDialogController::UserDismiss() {
    // Ignored while a submitted PIN is being checked.
    if (!m_busy) cancelBtn(true);
}

void PinDialogController::closeWindow() { cancelBtn(false); }

void PinDialogController::alertMsg(int flag, int retryTimes) {
    if (HasEnded()) return;
    // Only flags 1 (frozen) and 2 (wrong PIN) are handled here; any other flag goes to the base
    // class.
    if (flag != 1 && flag != 2) {
        ExpandableViewController::alertMsg(flag, retryTimes);
        return;
    }
    m_flag = flag;
    const bool frozen = flag == 1;
    // After a wrong PIN the user can retype at once; a frozen PIN gets no focus, as the dialog
    // will close.
    if (!frozen) Entries().front()->Field()->setFocus();
    const QString message =
        frozen ? FormatNumbers(setStringValueforKey(texts::kPinFrozen), {kPinFrozenAttempts})
               : FormatNumbers(setStringValueforKey(texts::kPinWrong), {retryTimes});
    // The acknowledgement goes to methodDidEnd, which may end the dialog.
    ShowAlert(message, frozen, [this](bool acknowledged) { methodDidEnd(acknowledged); });
}

void PinDialogController::methodDidEnd(bool acknowledged) {
    // Only an acknowledged alert with flag 1 or 3 ends the dialog. m_flag is cleared first so this
    // happens once, and cancelBtn(false) keeps the current result.
    if (acknowledged && (m_flag == 1 || m_flag == 3)) {
        // The result stays 0.
        m_flag = 0;
        cancelBtn(false);
    }
}

}  // namespace rodezoz
