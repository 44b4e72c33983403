// Base of the three PIN dialogs: the form of labelled PIN fields above the keyboard box and
// Cancel/OK, the OK button that waits for entries of the minimum length, freezing the entry
// while the caller checks a submitted PIN, cancelling, and the wrong-PIN and PIN-frozen
// alerts the caller asks for.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <utility>
#include <vector>

#include "rodezoz/ExpandableViewController.h"

namespace rodezoz {

class PinDialogController : public ExpandableViewController {
    Q_OBJECT
public:
    void showUI(long langId);
    virtual void okBtn() = 0;
    // fromCancelButton: the user pressed Cancel (result 15); otherwise the result stays.
    void cancelBtn(bool fromCancelButton = true);

    bool AcceptsAlerts() const override { return true; }
    void alertMsg(int flag, int retryTimes) override;
    void closeWindow() override;
    void SubmissionHandled() override;

protected:
    using Row = std::pair<QLabel*, CustomTextField*>;

    PinDialogController(std::shared_ptr<DialogChannel> channel, const char* className);

    QLabel* MakeLabel(const char* name);
    CustomTextField* MakeField(const char* name);
    // Lays out the tip across the top, one row per label and PIN field, the keyboard box and
    // Cancel/OK; the fields take the entries in that order, the first one the focus.
    void LayOutPinForm(QLabel* tip, const std::vector<Row>& rows);
    // The window title and the dialog's own labels in the dialog's language.
    virtual void setLabelLang() = 0;
    // While the caller checks a PIN with the token the entry is frozen, so the same PIN
    // cannot be sent twice.
    void SetBusy(bool busy);
    // An alert was closed: a frozen PIN ends the dialog once the user has read why.
    virtual void methodDidEnd(bool acknowledged);

    void UpdateOkButton() override;
    void UserDismiss() override;

    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    long m_flag = 0;
    bool m_bIntensity = false;
    bool m_busy = false;
};

}  // namespace rodezoz
