// The change-PIN sheet, normal (old PIN, new PIN twice) or forced (new PIN twice, the old
// PIN is the factory default), opened when the token demands a new PIN.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <set>

#include "tool/SheetBase.h"
#include "tool/VZPasswordFormatter.h"
#include "tool/VZToken.h"

namespace hm {

class VZChangePasswordController : public SheetBase {
    Q_OBJECT
public:
    VZChangePasswordController(QMainWindow* mainWindow, bool withOldPassword);

    bool isForced() const { return m_oldPassword == nullptr; }
    void setToken(std::shared_ptr<VZToken> token) { m_token = std::move(token); }
    // Starts the sheet for the slot `key`; false when no token is set or one is running.
    bool changePassword(const QString& key);

    // The message and whether its alert gets its own "OK" (which ends the sheet).
    static bool getChangeErr(long result, long retries, QString& message);

signals:
    // The forced sheet's default PIN was wrong: the normal sheet should take over.
    void needNormalSheet(QString key);

private slots:
    void ok();
    void cancel();
    void okThread();
    void lengthMeet(hm::LengthValidator* validator);
    void lengthNotMeet(hm::LengthValidator* validator);

private:
    QLineEdit* addPinField(const char* name, const char* labelKey, QLabel*& label,
                           VZPasswordFormatter*& formatter);
    void initNormalInfo();
    void setOkBtnEnable();
    bool getFlags(LengthValidator* formatter, bool flag) const;
    void clearFields() override;
    void alertEnded(int code) override;
    QString checkAndChange(bool& ownOk, bool& fallBack);

    QLineEdit* m_oldPassword = nullptr;
    QLineEdit* m_newPassword = nullptr;
    QLineEdit* m_reNewPassword = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancel = nullptr;
    VZPasswordFormatter* m_oldPasswordFormatter = nullptr;
    VZPasswordFormatter* m_newPasswordFormatter = nullptr;
    VZPasswordFormatter* m_reNewPasswordFormatter = nullptr;
    QLabel* m_infoTextFieldCell = nullptr;
    QLabel* m_oldInfoTextFieldCell = nullptr;
    QLabel* m_newInfoTextFieldCell = nullptr;
    QLabel* m_reNewInfoTextFieldCell = nullptr;
    std::set<LengthValidator*> m_dictUnderFormatter;
    std::shared_ptr<VZToken> m_token;
};

}  // namespace hm
