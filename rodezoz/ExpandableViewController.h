// Base of every dialog window: the dialog result, texts by id in the dialog's language, the
// way a dialog is brought up and ended, and, for the PIN dialogs, the soft keyboard that
// folds out below the PIN fields when "Enable soft keyboard" is ticked, together with the
// PIN input rules the three PIN dialogs share.
//
// A dialog never blocks the GUI thread: it is shown window-modal and non-blocking, and tells
// the thread waiting in its Frm* call what happens through its DialogChannel.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QVariantAnimation>
#include <functional>
#include <memory>
#include <vector>

#include "rodezoz/DialogChannel.h"
#include "rodezoz/DialogTexts.h"
#include "rodezoz/PassValueDelegate.h"
#include "rodezoz/PinEntry.h"
#include "rodezoz/SoftKeyboardViewController.h"

class QBoxLayout;
class QLabel;
class QPushButton;

namespace rodezoz {

class ExpandableViewController : public QDialog, public PassValueDelegate {
    Q_OBJECT
public:
    static constexpr long kResultOk = 0;
    static constexpr long kResultCancel = 15;

    // channel: where the dialog reports; may be null for windows nobody waits on.
    ExpandableViewController(std::shared_ptr<DialogChannel> channel, const char* className);
    ~ExpandableViewController() override;

    // The text with that id in the dialog's language, or its English default.
    QString setStringValueforKey(const DialogText& text) const;
    static QString setStringValueforKey(const DialogText& text, long langId);

    long lastErr() const { return m_lastErr; }
    bool HasEnded() const { return m_ended; }
    bool IsKeyboardExpanded() const { return _expanded; }
    bool IsKeyboardAnimating() const { return _animation != nullptr; }
    SoftKeyboardViewController* Keyboard() const { return m_keyboardViewController; }
    // The alert now shown on this dialog, if any.
    QMessageBox* CurrentAlert() const { return m_alert; }

    // Through FrmCloseWindow: ends the dialog (result 0 unless the user cancelled).
    virtual void closeWindow();
    // Through FrmAlert, PIN dialogs with a callback only.
    virtual bool AcceptsAlerts() const { return false; }
    virtual void alertMsg(int flag, int retryTimes);
    // The caller has finished with the entry the dialog submitted (its callback returned).
    virtual void SubmissionHandled() {}

    // PassValueDelegate for the PIN dialogs: edits the focused PIN field.
    void passValue(char c) override;
    void backspaceLastInput() override;

    // The keyboard check box: ticking it deals the keys afresh and folds the keyboard out.
    void showKeyBoard(bool on);
    // The same fold, keeping the keys where they are dealt.
    void disclosureToggle(bool on);
    void closeSafeKB();

signals:
    void dialogEnded();

protected:
    // Brings the window up: front, focused, above other windows, application-modal.
    void showUIThread();
    // Ends the dialog once: hides it, reports the result to the waiting caller.
    void Finish(long result);
    // Reports a confirmed entry to the waiting caller.
    void Submit(DialogEvent event);

    // PIN dialogs: builds the check box and the keyboard and returns the area above it,
    // where the dialog puts its fields and buttons.
    QWidget* BuildPinLayout();
    void AddPinEntry(CustomTextField* field);
    PinEntry* FocusedEntry();
    std::vector<std::unique_ptr<PinEntry>>& Entries() { return m_entries; }
    void ClearPins();
    bool AllPinsHaveMinimum() const;
    virtual void UpdateOkButton() {}
    // A one-button alert as a sheet on this dialog; done gets whether OK ended it.
    void ShowAlert(const QString& message, bool locked, std::function<void(bool)> done);
    void HideAlert();
    QPushButton* MakeButton(const char* name, const DialogText& title);
    // The plain-text message label "m_tipMsg" of the small windows, added to their column.
    QLabel* AddTipLabel(QBoxLayout* layout, int minimumWidth);

    void reject() override;
    // Escape or the window's close button: Cancel for the PIN dialogs, ignored by windows
    // that only the caller closes.
    virtual void UserDismiss() {}

    long m_lastErr = kResultOk;
    long m_langId = 0;
    QCheckBox* m_key = nullptr;
    QWidget* _middleBoxView = nullptr;

private:
    void updateView();
    void OnTypedCharacter(char c);

    std::shared_ptr<DialogChannel> m_channel;
    SoftKeyboardViewController* m_keyboardViewController = nullptr;
    QWidget* _keyboardTransactionView = nullptr;
    bool _expanded = false;
    bool _shownExpanded = false;
    QPointer<QVariantAnimation> _animation;
    QPointer<QMessageBox> m_alert;
    std::vector<std::unique_ptr<PinEntry>> m_entries;
    bool m_ended = false;
};

}  // namespace rodezoz
