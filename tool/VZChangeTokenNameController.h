// The rename sheet: a new label of at least 4 characters and at most 32 bytes (UTF-8) for the
// token.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "tool/SheetBase.h"
#include "tool/VZPasswordFormatter.h"
#include "tool/VZToken.h"

namespace hm {

class VZChangeTokenNameController : public SheetBase {
    Q_OBJECT
public:
    explicit VZChangeTokenNameController(QMainWindow* mainWindow);

    void setToken(std::shared_ptr<VZToken> token) { m_token = std::move(token); }
    bool changeTokenName(const QString& key);

private slots:
    void ok();
    void cancel();
    void LengthMeet(hm::LengthValidator*);
    void LengthNotMeet(hm::LengthValidator*);

private:
    void clearFields() override;
    void alertEnded(int code) override;

    QLineEdit* m_newTokenName;
    QPushButton* m_okBtn;
    QPushButton* m_cancelBtn;
    VZNameFormatter* m_newTokenNameFormatter;
    bool m_bUnderFormatter = false;
    std::shared_ptr<VZToken> m_token;
};

}  // namespace hm
