/*
 * Shows one certificate's issuer, subject and validity period in a sheet over the main window.
 * showCertificate starts an operation for a slot key and queues showCertificateThread. That call
 * fills the value labels, sets the captions and then opens the sheet. The Close button and the
 * first button of the no-certificate alert both end the sheet through stop().
 */
#include "tool/VZCertInfoController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QVBoxLayout>

#include "tool/Texts.h"

namespace hm {

namespace {
// Makes a label with the given object name whose text the user can select with the mouse, so
// values can be copied from the sheet.
QLabel* Named(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}
}  // namespace

VZCertInfoController::VZCertInfoController(QMainWindow* mainWindow) : SheetBase(mainWindow) {
    setObjectName("certView");
    auto* layout = new QVBoxLayout(this);
    m_certInfoBox = new QGroupBox(this);
    m_certInfoBox->setObjectName("m_certInfoBox");
    auto* form = new QFormLayout(m_certInfoBox);
    m_issureTextFieldCell = Named(m_certInfoBox, "m_issureTextFieldCell");
    m_subjectTextFieldCell = Named(m_certInfoBox, "m_subjectTextFieldCell");
    m_usefulLifeTextFieldCell = Named(m_certInfoBox, "m_usefulLifeTextFieldCell");
    m_issureName = Named(m_certInfoBox, "m_issureName");
    m_subjectName = Named(m_certInfoBox, "m_subjectName");
    m_usefulLife = Named(m_certInfoBox, "m_usefulLife");
    form->addRow(m_issureTextFieldCell, m_issureName);
    form->addRow(m_subjectTextFieldCell, m_subjectName);
    form->addRow(m_usefulLifeTextFieldCell, m_usefulLife);
    layout->addWidget(m_certInfoBox);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_closeButton = new QPushButton(this);
    m_closeButton->setObjectName("m_closeButton");
    buttons->addWidget(m_closeButton);
    layout->addLayout(buttons);
    connect(m_closeButton, &QPushButton::clicked, this, &SheetBase::stop);
    setMinimumWidth(420);
}

bool VZCertInfoController::showCertificate(const VZCertInfo* record, const QString& key) {
    // The display is queued whether or not a new operation started; the returned flag only reports
    // which of the two it was.
    const bool started = beginOperation(key);
    // The record belongs to the token, which outlives the sheet: removing the token ends
    // the sheet first.
    QMetaObject::invokeMethod(this, [this, record] { showCertificateThread(record); },
                              Qt::QueuedConnection);
    return started;
}

void VZCertInfoController::showCertificateThread(const VZCertInfo* record) {
    // The queued call may run after the sheet was stopped, and then nothing is shown.
    if (!inProgress()) return;
    if (record == nullptr) {
        // Without a record the alert gets its own button and is parented to the main window;
        // pressing its first button ends the operation in alertEnded.
        showAlert(Tr("There was not cert!"), true, m_mainWindow);
        return;
    }
    m_issureName->setText(QString::fromStdString(record->getIssureName()));
    m_subjectName->setText(QString::fromStdString(record->getSubjectName()));
    // The two arg values fill the translated template's lowest-numbered place markers, the start
    // date first.
    m_usefulLife->setText(Tr("show useful")
                              .arg(QString::fromStdString(record->getNotBefore()),
                                   QString::fromStdString(record->getNotAfter())));
    // Captions are set again on every show, after the values, and only then is the sheet opened.
    initNormalInfo();
    showSheet(Tr("Show Cert Title"));
    m_closeButton->setFocus();
}

void VZCertInfoController::initNormalInfo() {
    m_closeButton->setText(Tr("Close"));
    m_certInfoBox->setTitle(Tr("Show Certificate Infomation"));
    m_issureTextFieldCell->setText(Tr("IssuerName"));
    m_subjectTextFieldCell->setText(Tr("SubjectName"));
    m_usefulLifeTextFieldCell->setText(Tr("Useful life"));
}

void VZCertInfoController::alertEnded(int code) {
    if (code == kFirstButton) stop();
}

}  // namespace hm
