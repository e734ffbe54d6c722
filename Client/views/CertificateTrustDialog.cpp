/*
 * Builds a modal prompt for one server certificate that failed verification, plus static helpers
 * around it. askToTrust checks whether the configuration already holds a different trusted
 * fingerprint. It then builds the dialog in warning or question form to match and returns whether
 * the user accepted. The details list the subject and issuer names, the validity dates in UTC ISO
 * form and the SHA-256 fingerprint in colon-separated byte pairs. Every label uses plain text, so
 * the host and certificate fields are never read as markup.
 */
#include "views/CertificateTrustDialog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "utils/Configuration.h"
#include "utils/Singleton.h"

namespace tarnvale::ui::views {

using core::utils::Configuration;
using core::utils::Singleton;

namespace {

// A field with several values shows them all, separated by ", ".
QString joinedInfo(const QStringList& values) {
    return values.join(QStringLiteral(", "));
}

// issuer picks issuerInfo instead of subjectInfo. For example, CN "a" and C "b" give "CN=a, C=b";
// empty fields are left out, and no fields at all give "(none)".
QString describeName(const QSslCertificate& certificate, bool issuer) {
    const auto field = [&](QSslCertificate::SubjectInfo info) {
        return joinedInfo(issuer ? certificate.issuerInfo(info) : certificate.subjectInfo(info));
    };
    QStringList parts;
    const QString common_name = field(QSslCertificate::CommonName);
    const QString organization = field(QSslCertificate::Organization);
    const QString unit = field(QSslCertificate::OrganizationalUnitName);
    const QString country = field(QSslCertificate::CountryName);
    if (!common_name.isEmpty()) parts << QStringLiteral("CN=") + common_name;
    if (!organization.isEmpty()) parts << QStringLiteral("O=") + organization;
    if (!unit.isEmpty()) parts << QStringLiteral("OU=") + unit;
    if (!country.isEmpty()) parts << QStringLiteral("C=") + country;
    if (parts.isEmpty()) {
        return QStringLiteral("(none)");
    }
    return parts.join(QStringLiteral(", "));
}

// Groups the digest two characters at a time in upper case: "ab12cd" becomes "AB:12:CD". An odd
// last character is dropped, and empty input gives an empty result.
QString groupedFingerprint(const QString& hex) {
    QStringList pairs;
    for (int i = 0; i + 1 < hex.size(); i += 2) {
        pairs << hex.mid(i, 2).toUpper();
    }
    return pairs.join(QLatin1Char(':'));
}

}  // namespace

CertificateTrustDialog::CertificateTrustDialog(const QSslCertificate& certificate,
                                               const QString& host, bool replaces_trusted,
                                               QWidget* parent)
    : QDialog(parent), certificate_(certificate), replaces_trusted_(replaces_trusted) {
    setObjectName(QStringLiteral("CertificateTrustDialog"));
    setWindowTitle(QStringLiteral("Tarnvale Direct | Server certificate"));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    auto* icon = new QLabel(this);
    const QStyle::StandardPixmap pixmap =
        replaces_trusted_ ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxQuestion;
    // A warning icon is used when a different certificate was trusted before, and a question icon
    // otherwise.
    icon->setPixmap(style()->standardIcon(pixmap).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);

    headline_label_ = new QLabel(this);
    headline_label_->setObjectName(QStringLiteral("headlineLabel"));
    headline_label_->setWordWrap(true);
    // Plain text keeps the host name from being read as rich text.
    headline_label_->setTextFormat(Qt::PlainText);
    QString headline;
    if (replaces_trusted_) {
        headline = QStringLiteral(
                       "Warning: the server %1 now presents a different certificate from the "
                       "one you trusted before. Someone may be intercepting the connection. "
                       "Trust the new certificate only if you know why it changed.")
                       .arg(host);
    } else {
        headline = QStringLiteral(
                       "The certificate of the server %1 could not be verified. Check the "
                       "details below and trust it only if you know it belongs to your "
                       "service.")
                       .arg(host);
    }
    headline_label_->setText(headline);
    top->addWidget(headline_label_, 1);
    layout->addLayout(top);

    details_label_ = new QLabel(this);
    details_label_->setObjectName(QStringLiteral("detailsLabel"));
    details_label_->setTextFormat(Qt::PlainText);
    // The text can be selected with the mouse so the fingerprint can be copied and compared.
    details_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details_label_->setWordWrap(true);
    details_label_->setText(
        QStringLiteral("Subject: %1\nIssuer: %2\nValid from: %3\nValid until: %4\n"
                       "SHA-256 fingerprint:\n%5")
            .arg(describeName(certificate_, false), describeName(certificate_, true),
                 certificate_.effectiveDate().toUTC().toString(Qt::ISODate),
                 certificate_.expiryDate().toUTC().toString(Qt::ISODate),
                 groupedFingerprint(fingerprintOf(certificate_))));
    layout->addWidget(details_label_);

    auto* buttons = new QDialogButtonBox(this);
    // The accept role reaches QDialog::accept through the box's accepted signal, and the reject
    // role reaches reject.
    trust_button_ =
        buttons->addButton(QStringLiteral("Trust this certificate"), QDialogButtonBox::AcceptRole);
    trust_button_->setObjectName(QStringLiteral("trustButton"));
    refuse_button_ =
        buttons->addButton(QStringLiteral("Don't trust"), QDialogButtonBox::RejectRole);
    refuse_button_->setObjectName(QStringLiteral("refuseButton"));
    // Refusing is the safe answer, so it is the one Enter picks.
    refuse_button_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // The wrapped texts need their lines at the narrowest width too: a window made smaller
    // would cut the fingerprint off.
    setMinimumWidth(460);
    // The minimum height is the height the layout needs when the dialog is 460 pixels wide.
    setMinimumHeight(layout->totalHeightForWidth(460));
}

CertificateTrustDialog::~CertificateTrustDialog() = default;

QString CertificateTrustDialog::getHeadline() const {
    // Both labels are created in the constructor and live as long as the dialog.
    return headline_label_->text();
}

QString CertificateTrustDialog::getDetails() const {
    return details_label_->text();
}

QString CertificateTrustDialog::fingerprintOf(const QSslCertificate& certificate) {
    // A null certificate has no DER form to hash, so it gets an empty fingerprint.
    if (certificate.isNull()) {
        return QString();
    }
    return QString::fromLatin1(
        QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex());
}

bool CertificateTrustDialog::replacesTrustedCertificate(const QSslCertificate& certificate) {
    // Trimmed and lower-cased so that it compares with fingerprintOf's lower-case hex.
    const QString trusted =
        Singleton<Configuration>::getInstance()->getTrustedCertificate().trimmed().toLower();
    // With nothing stored there is nothing to replace, so no warning; otherwise any mismatch
    // counts as a replacement.
    return !trusted.isEmpty() && trusted != fingerprintOf(certificate);
}

bool CertificateTrustDialog::askToTrust(QWidget* parent, const QSslCertificate& certificate,
                                        const QString& host) {
    // A null certificate is refused without showing a dialog.
    if (certificate.isNull()) {
        return false;
    }
    CertificateTrustDialog dialog(certificate, host, replacesTrustedCertificate(certificate),
                                  parent);
    // Closing the window or pressing Escape rejects the dialog, which counts as not trusting.
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace tarnvale::ui::views
