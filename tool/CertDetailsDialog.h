// The read-only details of an ordinary certificate: OpenSSL's text of it with its SHA-1 and
// SHA-256 fingerprints.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>

#include <cstdint>
#include <vector>

namespace hm {

class CertDetailsDialog : public QDialog {
    Q_OBJECT
public:
    CertDetailsDialog(const std::vector<uint8_t>& der, QWidget* parent);
    static QString DetailsText(const std::vector<uint8_t>& der);

signals:
    void closedByUser();

protected:
    void done(int result) override;
};

}  // namespace hm
