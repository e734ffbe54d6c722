/*
 * Runs the sign-in chain through one reused PendingCall. runStep sets current_step_ and starts the
 * call, whose sender picks the facade request for that step. handleAnswer then starts the next
 * step, ends in SIGNED_IN and runs the queued actions, schedules a retry that begins at LOGIN, or
 * ends in FAILED. start() and cancel() bump generation_, which tells handleAnswer that a
 * stepAnswered receiver restarted or stopped the run.
 */
#include "SignInSequence.h"

#include <QLoggingCategory>
#include <QTimer>

#include "PendingCall.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/commands/AbstractApiCommandResult.h"

Q_LOGGING_CATEGORY(lcSignIn, "tarnvale.signin", QtWarningMsg)

namespace tarnvale::core {

using api::commands::AbstractApiCommandResult;

namespace {

const char* const kInvalidXml = "Invalid xml response";

}  // namespace

// With the defaults 5000 and 300000: 1 failure gives 5000 ms, 2 give 10000, 3 give 20000 and 6
// give 160000. From 7 failures on, the doubled value passes 300000 and is capped there. qint64
// keeps the doubling from overflowing.
int SignInSequence::RetryPolicy::delayAfterFailures(int failures) const {
    qint64 delay = qMax(1, first_delay_ms);
    for (int i = 1; i < failures && delay < max_delay_ms; ++i) {
        delay *= 2;
    }
    // The cap is the larger of the two settings, so a max_delay_ms below first_delay_ms leaves
    // every delay at first_delay_ms.
    return int(qMin<qint64>(delay, qMax(first_delay_ms, max_delay_ms)));
}

SignInSequence::SignInSequence(TarnvaleService* service, QObject* parent)
    : QObject(parent), service_(service), retry_timer_(new QTimer(this)) {
    retry_timer_->setSingleShot(true);
    connect(retry_timer_, &QTimer::timeout, this, [this]() { runStep(LOGIN); });
}

SignInSequence::~SignInSequence() = default;

bool SignInSequence::isNetworkFailure(const AbstractApiCommandResult* result) {
    // The service states its refusals with codes; the transport's failures carry only a
    // message. An answer that is not XML came from something other than the service.
    return result != nullptr && result->hasError() && !result->isEmpty() &&
           result->getErrorCodes().isEmpty() &&
           result->getErrorMessages() != QLatin1String(kInvalidXml);
}

void SignInSequence::setState(State state) {
    if (state_ == state) {
        return;
    }
    state_ = state;
    emit stateChanged(state);
}

void SignInSequence::start(const UserAuthenticationData& credentials) {
    retry_timer_->stop();
    if (call_) {
        call_->abandon();
    }
    // A copy is kept because the login request takes a pointer to it and every retry sends it
    // again.
    credentials_ = std::make_unique<UserAuthenticationData>(credentials);
    failures_ = 0;
    retry_delay_ms_ = 0;
    last_error_.clear();
    rejected_certificate_ = QSslCertificate();
    // Bumped so that when a stepAnswered receiver calls start(), the old run's handleAnswer does
    // not go on to its next step.
    ++generation_;
    runStep(LOGIN);
}

void SignInSequence::retryNow() {
    if (state_ == WAITING_TO_RETRY) {
        retry_timer_->stop();
        runStep(LOGIN);
    }
}

void SignInSequence::cancel() {
    retry_timer_->stop();
    if (call_) {
        call_->abandon();
    }
    pending_actions_.clear();
    ++generation_;
    setState(IDLE);
}

int SignInSequence::getRemainingRetryMs() const {
    return retry_timer_->isActive() ? retry_timer_->remainingTime() : 0;
}

void SignInSequence::whenSignedIn(QObject* context, std::function<void()> action) {
    if (!action) {
        return;
    }
    if (isSignedIn()) {
        action();
        return;
    }
    pending_actions_.append({QPointer<QObject>(context), std::move(action)});
}

void SignInSequence::runPendingActions() {
    // Moved out first, so actions that queue into or clear pending_actions_ do not change the list
    // being walked.
    const auto actions = std::move(pending_actions_);
    pending_actions_.clear();
    for (const auto& [context, action] : actions) {
        // A context that went while waiting takes its action with it.
        if (!context.isNull()) {
            action();
        }
    }
}

void SignInSequence::runStep(Step step) {
    current_step_ = step;
    // Made once and reused for every step and retry. Its sender reads current_step_ when start()
    // runs, which is why current_step_ is set first.
    if (!call_) {
        call_ = new PendingCall(
            service_,
            [this](TarnvaleService* facade) {
                switch (current_step_) {
                    case LOGIN:
                        return facade->callLogin(credentials_.get());
                    case ACCOUNT:
                        return facade->callGetAccount();
                    case PLAN:
                        return facade->callGetPlan();
                    case ROOT_FOLDER:
                        return facade->callGetRootFolder();
                    case USER:
                        return facade->callGetUser();
                    case CONTACTS:
                        return facade->callGetContacts();
                }
                return int(TarnvaleService::UNDEFINED);
            },
            this);
        connect(call_, &PendingCall::finished, this, &SignInSequence::handleAnswer);
    }
    setState(SIGNING_IN);
    emit stepStarted(step);
    // A refused start emits failed() with a null result and is never retried.
    if (!call_->start()) {
        // The facade refused (a later step without a session): not a network matter.
        last_error_ = call_->getErrorText();
        qCWarning(lcSignIn) << "step" << step << "refused:" << last_error_;
        setState(FAILED);
        emit failed(last_error_, nullptr);
    }
}

void SignInSequence::handleAnswer(AbstractApiCommandResult* result) {
    const bool failure = result == nullptr || result->hasError() || result->isEmpty();
    if (failure) {
        last_error_ = PendingCall::errorTextOf(result, QStringLiteral("Can't connect to server"));
        rejected_certificate_ = call_->getRejectedCertificate();
        // A retry needs no refused certificate, a transport failure and the policy's consent for
        // failures_ + 1. With noRetries(), max_retries is 0, so allowsRetry(1) is false and the
        // first network failure ends in FAILED.
        if (rejected_certificate_.isNull() && isNetworkFailure(result) &&
            policy_.allowsRetry(failures_ + 1)) {
            ++failures_;
            retry_delay_ms_ = policy_.delayAfterFailures(failures_);
            qCInfo(lcSignIn) << "sign-in failed (" << last_error_ << "); retrying in"
                             << retry_delay_ms_ << "ms";
            // Every later try begins with the login: the session may be gone.
            retry_timer_->start(retry_delay_ms_);
            setState(WAITING_TO_RETRY);
            emit retryScheduled(retry_delay_ms_, last_error_);
            return;
        }
        setState(FAILED);
        emit failed(last_error_, result);
        return;
    }
    // Copied before the emission, since a receiver may call start() or cancel() and change both.
    const Step step = current_step_;
    const int generation = generation_;
    if (step == LOGIN) {
        // A successful login resets the count, so network failures at later steps begin the
        // backoff again at first_delay_ms.
        failures_ = 0;
    }
    emit stepAnswered(step, result);
    if (generation != generation_ || state_ != SIGNING_IN) {
        // A receiver started anew or cancelled.
        return;
    }
    // With setLastStep(LOGIN), the login answer alone signs the sequence in.
    if (step >= last_step_) {
        setState(SIGNED_IN);
        emit signedIn();
        runPendingActions();
        return;
    }
    runStep(static_cast<Step>(step + 1));
}

}  // namespace tarnvale::core
