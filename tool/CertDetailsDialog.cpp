/*
 * Builds a read-only, window-modal dialog that shows a DER certificate as OpenSSL's printed text,
 * followed by its SHA-1 and SHA-256 fingerprints in colon-separated hex. DetailsText does all the
 * decoding and formatting, and the constructor only places its result in a fixed-width text box.
 * done() emits closedByUser after the dialog has closed, whether by the Close button or by
 * rejecting.
 */
#include "tool/CertDetailsDialog.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "tool/Texts.h"

namespace hm {

namespace {

// Each digest byte becomes two upper-case hex digits joined by colons, so the bytes 0x0a, 0xff
// give "0A:FF". A failed digest gives an empty string.
QString Fingerprint(const X509* cert, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, md, digest, &len)) return {};
    QStringList pairs;
    for (unsigned int i = 0; i < len; ++i) pairs << QString("%1").arg(digest[i], 2, 16, QChar('0')).toUpper();
    return pairs.join(':');
}

}  // namespace

QString CertDetailsDialog::DetailsText(const std::vector<uint8_t>& der) {
    // d2i_X509 advances the pointer it is given past the bytes it reads, so it gets a copy of the
    // data pointer.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // DER that does not decode yields the Tr text of this key in place of the details.
    if (!cert) return Tr("There was not cert!");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return {};
    // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F in names unescaped, so UTF-8 names
    // come through the fromUtf8 below.
    X509_print_ex(bio.get(), cert.get(), XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB, 0);
    char* data = nullptr;
    // The memory BIO's buffer is not NUL-terminated, so its length comes from BIO_get_mem_data.
    const long len = BIO_get_mem_data(bio.get(), &data);
    QString text = QString::fromUtf8(data, static_cast<int>(len));
    text += "\nSHA-1 Fingerprint:\n    " + Fingerprint(cert.get(), EVP_sha1());
    text += "\nSHA-256 Fingerprint:\n    " + Fingerprint(cert.get(), EVP_sha256()) + "\n";
    return text;
}

CertDetailsDialog::CertDetailsDialog(const std::vector<uint8_t>& der, QWidget* parent)
    : QDialog(parent) {
    setObjectName("certDetails");
    setWindowModality(Qt::WindowModal);
    setWindowTitle(Tr("Show Cert Title"));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QPlainTextEdit(this);
    text->setObjectName("m_certText");
    text->setReadOnly(true);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setPlainText(DetailsText(der));
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(Tr("Close"), this);
    close->setObjectName("m_closeButton");
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    resize(640, 480);
}

void CertDetailsDialog::done(int result) {
    // Accept and reject both pass through here, and the signal follows the base close, so
    // listeners see the dialog already finished.
    QDialog::done(result);
    emit closedByUser();
}

}  // namespace hm
