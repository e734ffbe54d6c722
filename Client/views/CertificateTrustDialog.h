#pragma once

#include <QDialog>
#include <QSslCertificate>
#include <QString>

class QLabel;
class QPushButton;

namespace tarnvale::ui::views {

// Shows a server certificate that did not verify (subject, issuer, validity and SHA-256
// fingerprint) and asks whether to trust exactly this certificate. When a different
// certificate was trusted before, the question is worded as a warning.
class CertificateTrustDialog : public QDialog {
    Q_OBJECT
public:
    CertificateTrustDialog(const QSslCertificate& certificate, const QString& host,
                           bool replaces_trusted, QWidget* parent = nullptr);
    ~CertificateTrustDialog() override;

    // Lower-case hexadecimal SHA-256 digest of the certificate's DER form.
    static QString fingerprintOf(const QSslCertificate& certificate);

    // Whether trusting certificate would replace a different trusted fingerprint stored in
    // the configuration.
    static bool replacesTrustedCertificate(const QSslCertificate& certificate);

    // Runs the prompt for certificate; true when the user chose to trust it.
    static bool askToTrust(QWidget* parent, const QSslCertificate& certificate,
                           const QString& host);

    bool isWarning() const { return replaces_trusted_; }
    QString getHeadline() const;
    QString getDetails() const;
    QPushButton* getTrustButton() const { return trust_button_; }
    QPushButton* getRefuseButton() const { return refuse_button_; }

private:
    QSslCertificate certificate_;
    bool replaces_trusted_;
    QLabel* headline_label_;
    QLabel* details_label_;
    QPushButton* trust_button_;
    QPushButton* refuse_button_;
};

}  // namespace tarnvale::ui::views
