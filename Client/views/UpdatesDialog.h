#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <memory>

namespace Ui {
class UpdatesDialog;
}
class QMovie;

namespace tarnvale::core::api::commands {
class AbstractApiCommandResult;
}

namespace tarnvale::ui::views {

// The "check for updates" window: asks the service for the current version, shows it beside
// the client's own, and offers "Install" (the download page) only when the service has a
// newer version. "Close" closes the window.
class UpdatesDialog : public QDialog {
    Q_OBJECT

public:
    static const QString SERVER_UNAVAILABLE;
    static const QString MESSAGE_BOX_TITLE;

    explicit UpdatesDialog(QWidget* parent = nullptr);
    ~UpdatesDialog() override;

    // The client's own version ("0.9.0").
    static QString getApplicationVersion();
    // Whether the service's version is newer than this client's.
    static bool isNewer(const QString& service_version, const QString& own_version);
    // The service's web page that offers the given version for download; empty when no
    // host is configured.
    static QUrl getDownloadUrl(const QString& version);

    int getApiCall() const { return api_call_; }
    bool isChecking() const { return is_checking_; }
    // The service's version once it has answered; empty before.
    QString getServiceVersion() const { return service_version_; }
    // Shows the service's answer (the version) as if it had just arrived.
    void showVersion(const QString& version);

public slots:
    void processApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    void stopIndicator(const QString& status);

    std::unique_ptr<Ui::UpdatesDialog> ui;
    QMovie* movie_ = nullptr;
    int api_call_ = 0;
    bool is_checking_ = true;
    QString service_version_;
};

}  // namespace tarnvale::ui::views
