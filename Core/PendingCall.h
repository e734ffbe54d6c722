#pragma once

#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <functional>
#include <memory>

namespace tarnvale::core {

class TarnvaleService;
namespace api::commands {
class AbstractApiCommandResult;
}

// One call to the service facade and the wait for its answer. The handle owns the call's
// argument object (the facade does not copy it), keeps the request identifier and picks its
// own answer out of apiResultAvailable, so a caller writes neither the filtering nor the
// keeping-alive again.
//
//   auto* call = PendingCall::create(
//       service, std::make_unique<Folder>(parent),
//       [](TarnvaleService* s, Folder* f) { return s->callGetFolders(f); });
//   connect(call, &PendingCall::finished, this, [](AbstractApiCommandResult* result) { ... });
//   call->start();
//
// finished() is emitted once, during the facade's emission: the result is valid only then
// (takeData() keeps its data object). A certificate refused on the way is reported before it.
class PendingCall : public QObject {
    Q_OBJECT
public:
    using Sender = std::function<int(TarnvaleService*)>;

    PendingCall(TarnvaleService* service, Sender send, QObject* parent = nullptr);
    ~PendingCall() override;

    // A call whose argument object lives exactly as long as the handle.
    template <typename T, typename Send>
    static PendingCall* create(TarnvaleService* service, std::unique_ptr<T> argument, Send send,
                               QObject* parent = nullptr) {
        T* raw = argument.get();
        auto* call = new PendingCall(
            service, [raw, send](TarnvaleService* facade) { return send(facade, raw); }, parent);
        call->argument_ = std::shared_ptr<void>(std::move(argument));
        return call;
    }

    // Sends the call. False when the facade made no request (for instance before the
    // sign-in); then getErrorText() says why and no finished() follows.
    bool start();
    int getRequestId() const { return request_id_; }
    bool isWaiting() const { return request_id_ > 0 && !is_answered_; }
    bool isAnswered() const { return is_answered_; }
    // Valid once answered (or refused at start): true for an error or an empty answer.
    bool hasFailed() const { return has_failed_; }
    QString getErrorText() const { return error_text_; }
    // The certificate refused while this call was on its way (null when none).
    QSslCertificate getRejectedCertificate() const { return rejected_certificate_; }
    // Forgets the request: a late answer is ignored. The handle may be started again.
    void abandon();

    // What a failed result says to the user: its error messages, else the service's text,
    // else `fallback`.
    static QString errorTextOf(const api::commands::AbstractApiCommandResult* result,
                               const QString& fallback = QString());

signals:
    void finished(tarnvale::core::api::commands::AbstractApiCommandResult* result);

private:
    void handleResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void handleCertificateRejected(int id, const QSslCertificate& certificate);

    TarnvaleService* service_;
    Sender send_;
    std::shared_ptr<void> argument_;
    int request_id_ = 0;
    bool is_answered_ = false;
    bool has_failed_ = false;
    QString error_text_;
    QSslCertificate rejected_certificate_;
};

}  // namespace tarnvale::core
