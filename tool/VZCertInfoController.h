// The tool's own certificate sheet (issuer, subject, validity), used for certificates whose
// key the platform's viewer cannot show (SM2: a 65-byte key text).
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "monitord/VZCertInfo.h"
#include "tool/SheetBase.h"

namespace hm {

class VZCertInfoController : public SheetBase {
    Q_OBJECT
public:
    explicit VZCertInfoController(QMainWindow* mainWindow);

    // Shows `record` (or the "There was not cert!" alert without one) for the slot `key`.
    // False when another show is in progress; the new record is shown even then.
    bool showCertificate(const VZCertInfo* record, const QString& key);

private:
    void showCertificateThread(const VZCertInfo* record);
    void initNormalInfo();
    void alertEnded(int code) override;

    QPushButton* m_closeButton;
    QGroupBox* m_certInfoBox;
    QLabel* m_issureTextFieldCell;
    QLabel* m_subjectTextFieldCell;
    QLabel* m_usefulLifeTextFieldCell;
    QLabel* m_issureName;
    QLabel* m_subjectName;
    QLabel* m_usefulLife;
};

}  // namespace hm
