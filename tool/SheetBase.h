// Common frame of the tool's sheets: a window-modal dialog over the main window that runs
// one operation at a time for one slot, ends through stop() on every path, and can show one
// alert over itself.
#pragma once

#include <QDialog>
#include <QString>

class QMainWindow;
class QMessageBox;

namespace hm {

class SheetBase : public QDialog {
    Q_OBJECT
public:
    // Alert codes: the alert's own "OK" button, and the button of an alert without one.
    static constexpr int kFirstButton = 1000;
    static constexpr int kOtherButton = 1001;
    // Result of a rename whose result alert has ended: the window refreshes its tree.
    static constexpr long kRenameDone = 0x8000001;

    explicit SheetBase(QMainWindow* mainWindow);

    bool inProgress() const { return m_inProgress; }
    const QString& contextKey() const { return m_key; }
    // The alert currently shown over the sheet, or null.
    QMessageBox* alert() const { return m_alert; }

public slots:
    // Ends the operation: fields cleared, sheet hidden, ended() emitted. Only while an
    // operation is in progress.
    void stop();

signals:
    void ended(long result, QString key);

protected:
    // Records the operation; false when one is already in progress.
    bool beginOperation(const QString& key);
    void showSheet(const QString& title);
    void showAlert(const QString& text, bool ownOkButton, QWidget* over = nullptr);
    virtual void clearFields() {}
    virtual void alertEnded(int code) = 0;
    void reject() override;  // Esc and the window's close button end the sheet too

    QMainWindow* m_mainWindow;
    long m_changeRet = 0;

private:
    bool m_inProgress = false;
    QString m_key;
    QMessageBox* m_alert = nullptr;
};

}  // namespace hm
