/*
 * Checks for a newer client version with one service call and reports the outcome in the dialog.
 * The constructor starts the loading animation, sends the version request and keeps its call id.
 * processApiResult accepts only the answer with that id, and only while the check is still
 * running. stopIndicator ends the check in every outcome, so any later answer is ignored.
 * showVersion compares the versions numerically and shows Install only when the service is newer
 * and a download address can be built; pressing it opens that address.
 */
#include "views/UpdatesDialog.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QMovie>
#include <QUrl>
#include <QVersionNumber>

#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "ui_UpdatesDialog.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::TarnvaleService;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;

namespace tarnvale::ui::views {

const QString UpdatesDialog::SERVER_UNAVAILABLE =
    QStringLiteral("Server is unavailable, check the internet connection and try again.");
const QString UpdatesDialog::MESSAGE_BOX_TITLE = QStringLiteral("Tarnvale Direct");

UpdatesDialog::UpdatesDialog(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::UpdatesDialog>()) {
    ui->setupUi(this);
    ui->applicationVersionLabel->setText(getApplicationVersion());
    // "Install" is offered only once a newer version is known.
    ui->pushButton_2->setVisible(false);
    movie_ = new QMovie(QStringLiteral(":/common/images/loading.gif"), QByteArray(), this);
    ui->loadingLabel->setMovie(movie_);
    movie_->start();

    TarnvaleService* service = Singleton<TarnvaleService>::getInstance();
    // The service's signal carries results for other calls too; processApiResult filters them by
    // api_call_.
    connect(service, &TarnvaleService::apiResultAvailable, this, &UpdatesDialog::processApiResult);
    api_call_ = service->callGetVersion();
    if (api_call_ == TarnvaleService::UNDEFINED) {
        // No request went out (nobody is signed in), so no answer will come.
        stopIndicator(QStringLiteral("Sign in to check for updates."));
    }
}

UpdatesDialog::~UpdatesDialog() = default;

QString UpdatesDialog::getApplicationVersion() {
    return QStringLiteral(TARNVALE_VERSION_STRING);
}

bool UpdatesDialog::isNewer(const QString& service_version, const QString& own_version) {
    // The comparison is numeric, so "1.10.0" is newer than "1.9.2"; a service text that does not
    // start with a number gives a null version, which never counts as newer.
    const QVersionNumber service = QVersionNumber::fromString(service_version.trimmed());
    const QVersionNumber own = QVersionNumber::fromString(own_version.trimmed());
    return !service.isNull() && QVersionNumber::compare(service, own) > 0;
}

void UpdatesDialog::stopIndicator(const QString& status) {
    // Clearing the flag makes processApiResult ignore anything that arrives later.
    is_checking_ = false;
    movie_->stop();
    ui->loadingLabel->hide();
    ui->label_2->setText(status);
}

void UpdatesDialog::showVersion(const QString& version) {
    service_version_ = version.trimmed();
    if (isNewer(service_version_, getApplicationVersion())) {
        stopIndicator(QStringLiteral("Version %1 is available.").arg(service_version_));
        // Install stays hidden when no download address can be built, even for a newer version.
        ui->pushButton_2->setEnabled(!getDownloadUrl(service_version_).isEmpty());
        ui->pushButton_2->setVisible(ui->pushButton_2->isEnabled());
    } else {
        stopIndicator(
            QStringLiteral("No updates: the latest version is %1.").arg(service_version_));
        ui->pushButton_2->setEnabled(false);
        ui->pushButton_2->setVisible(false);
    }
}

void UpdatesDialog::processApiResult(int id, AbstractApiCommandResult* result) {
    // Answers to other calls, answers after the check has ended, and calls without a positive id
    // are dropped.
    if (!is_checking_ || id != api_call_ || api_call_ <= 0 || result == nullptr) {
        return;
    }
    // The version travels as the result's text, so an answer without it is a failure too.
    if (result->hasError() || result->isEmpty() || result->getString().trimmed().isEmpty()) {
        stopIndicator(QStringLiteral("The check for updates failed."));
        QMessageBox::critical(this, MESSAGE_BOX_TITLE, SERVER_UNAVAILABLE, QMessageBox::Ok);
        return;
    }
    showVersion(result->getString());
}

void UpdatesDialog::on_pushButton_clicked() {
    // Close rejects the dialog without any other action.
    reject();
}

QUrl UpdatesDialog::getDownloadUrl(const QString& version) {
    Configuration* configuration = Singleton<Configuration>::getInstance();
    // The public web site when one is configured, otherwise the service's own address.
    QString address = configuration->getValueByKey(Configuration::WEB_SITE_HOST_KEY).trimmed();
    if (address.isEmpty()) {
        address = configuration->getValueByKey(Configuration::DOMAIN_KEY).trimmed();
    }
    // Prefixing the scheme lets QUrl read the host and port out of a bare address such as
    // "example.org:8443".
    const QUrl base(QStringLiteral("https://") + address);
    if (address.isEmpty() || !base.isValid() || base.host().isEmpty()) {
        return QUrl();
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(base.host());
    url.setPort(base.port());
    url.setPath(QStringLiteral("/download/client/%1").arg(version));
    return url;
}

void UpdatesDialog::on_pushButton_2_clicked() {
    const QUrl url = getDownloadUrl(service_version_);
    if (url.isValid() && !url.isEmpty()) {
        QDesktopServices::openUrl(url);
    }
    // The dialog is accepted even when there was no address to open.
    accept();
}

}  // namespace tarnvale::ui::views
