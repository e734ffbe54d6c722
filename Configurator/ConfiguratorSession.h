#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace tarnvale::ui::views {
class LoginDialog;
}

namespace tarnvale::configurator {

// One run of the configurator: shows the login dialog and, once the user has signed in,
// writes e-mail, domain and password (plain text, as the client's own sign-in reads them)
// and marks the client configured. Cancelling leaves the configured flag as it was.
class ConfiguratorSession : public QObject {
    Q_OBJECT
public:
    static const int EXIT_CONFIGURED = 0;
    static const int EXIT_CANCELLED = 1;

    explicit ConfiguratorSession(QObject* parent = nullptr);
    ~ConfiguratorSession() override;

    // Opens the dialog (a stored automatic sign-in starts at once).
    void start();

    tarnvale::ui::views::LoginDialog* getDialog() const { return dialog_.get(); }
    bool isFinished() const { return finished_; }
    int getExitCode() const { return exit_code_; }

signals:
    // The run is over: EXIT_CONFIGURED or EXIT_CANCELLED.
    void finished(int exit_code);

private slots:
    void handleLoginSuccessful();
    void handleRejected();

private:
    void finish(int exit_code);

    std::unique_ptr<tarnvale::ui::views::LoginDialog> dialog_;
    // The password as the client reads it, to put back when the run is cancelled.
    QString plain_password_;
    QString initial_email_;
    QString initial_domain_;
    bool finished_ = false;
    int exit_code_ = EXIT_CANCELLED;
};

}  // namespace tarnvale::configurator
