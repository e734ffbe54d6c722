#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <functional>
#include <memory>

class QTimer;

namespace tarnvale::core {

class PendingCall;
class TarnvaleService;
class UserAuthenticationData;
namespace api::commands {
class AbstractApiCommandResult;
}

// The one sign-in of every client (window, login dialog, command line, tests): login, then
// account, plan, root folder, user and contacts, each answer starting the next request. The
// sequence stops after the last step its owner asks for.
//
// A failure of the network (no answer, refused connection, time-out, an HTTP error) is
// retried after a growing delay, as the retry policy says; a failure the service states
// (wrong password, unknown e-mail), a refused certificate and an empty answer end the
// sequence in FAILED. retryNow() cuts a wait short; start() begins anew.
//
// stepAnswered() carries each successful answer during the facade's emission: a receiver
// that keeps the data object calls takeData() on it.
class SignInSequence : public QObject {
    Q_OBJECT
public:
    enum Step { LOGIN = 0, ACCOUNT, PLAN, ROOT_FOLDER, USER, CONTACTS };
    Q_ENUM(Step)
    enum State { IDLE = 0, SIGNING_IN, WAITING_TO_RETRY, SIGNED_IN, FAILED };
    Q_ENUM(State)

    // How long to wait before the next try after n failures of the network in a row:
    // first_delay_ms, doubling each time up to max_delay_ms. max_retries < 0: no limit.
    struct RetryPolicy {
        int first_delay_ms = 5000;
        int max_delay_ms = 300000;
        int max_retries = -1;

        int delayAfterFailures(int failures) const;
        bool allowsRetry(int failures) const { return max_retries < 0 || failures <= max_retries; }
        static RetryPolicy noRetries() { return {5000, 300000, 0}; }
    };

    explicit SignInSequence(TarnvaleService* service, QObject* parent = nullptr);
    ~SignInSequence() override;

    void setLastStep(Step step) { last_step_ = step; }
    Step getLastStep() const { return last_step_; }
    void setRetryPolicy(const RetryPolicy& policy) { policy_ = policy; }
    RetryPolicy getRetryPolicy() const { return policy_; }

    // Starts a new sign-in with a copy of these credentials; one under way is forgotten.
    void start(const UserAuthenticationData& credentials);
    // While waiting to retry: try at once.
    void retryNow();
    // Stops; late answers are ignored, pending actions dropped.
    void cancel();

    State getState() const { return state_; }
    bool isSignedIn() const { return state_ == SIGNED_IN; }
    // The step whose request is on its way (or failed last).
    Step getCurrentStep() const { return current_step_; }
    // Failures of the network in a row in this sign-in.
    int getFailureCount() const { return failures_; }
    // While WAITING_TO_RETRY: the whole delay and what is left of it.
    int getRetryDelayMs() const { return retry_delay_ms_; }
    int getRemainingRetryMs() const;
    QString getLastError() const { return last_error_; }
    // The certificate refused by the failed request (null when none).
    QSslCertificate getRejectedCertificate() const { return rejected_certificate_; }
    const UserAuthenticationData* getCredentials() const { return credentials_.get(); }

    // Runs `action` now when signed in, otherwise once the sequence is signed in (dropped
    // when `context` goes first or the sequence is cancelled).
    void whenSignedIn(QObject* context, std::function<void()> action);

    // A failed answer the network caused (as opposed to one the service gave).
    static bool isNetworkFailure(const api::commands::AbstractApiCommandResult* result);

signals:
    void stateChanged(tarnvale::core::SignInSequence::State state);
    void stepStarted(tarnvale::core::SignInSequence::Step step);
    void stepAnswered(tarnvale::core::SignInSequence::Step step,
                      tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void signedIn();
    // A network failure; the next try starts in delay_ms.
    void retryScheduled(int delay_ms, const QString& error);
    // The sequence ended without signing in; the result is valid during the emission only.
    void failed(const QString& error,
                tarnvale::core::api::commands::AbstractApiCommandResult* result);

private:
    void setState(State state);
    void runStep(Step step);
    void handleAnswer(api::commands::AbstractApiCommandResult* result);
    void runPendingActions();

    TarnvaleService* service_;
    Step last_step_ = CONTACTS;
    RetryPolicy policy_;
    State state_ = IDLE;
    Step current_step_ = LOGIN;
    std::unique_ptr<UserAuthenticationData> credentials_;
    PendingCall* call_ = nullptr;
    QTimer* retry_timer_;
    int failures_ = 0;
    // Grows with every start() and cancel(): answers of an older run are not followed up.
    int generation_ = 0;
    int retry_delay_ms_ = 0;
    QString last_error_;
    QSslCertificate rejected_certificate_;
    QList<QPair<QPointer<QObject>, std::function<void()>>> pending_actions_;
};

}  // namespace tarnvale::core
