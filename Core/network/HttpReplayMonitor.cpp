/*
 * Watches one transfer, either a QNetworkReply or an HttpUploadConnection, with a single-shot
 * inactivity timer that every upload or download progress restarts. When the timer fires, the
 * transfer is aborted and marked as timed out, so the error that follows is reported as
 * TimeoutError. Only the first error becomes a message; it is logged and emitted with the
 * request's identifier. The finished signal stops the timer and is passed on. The timeout length
 * is a process-wide value, read when each monitor starts.
 */
#include "network/HttpReplayMonitor.h"

#include <QTimer>
#include <atomic>

#include "network/HttpRequest.h"
#include "network/HttpUploadConnection.h"
#include "network/NetworkErrorText.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

namespace tarnvale::core::network {

using utils::Logger;
using utils::Singleton;

const QString HttpReplayMonitor::HOST_NOT_FOUND_MESSAGE =
    QStringLiteral("Network error : host not found");
const QString HttpReplayMonitor::TIMEOUT_MESSAGE =
    QStringLiteral("Server is unavailable, check the internet connection ant try again");
const QString HttpReplayMonitor::UNDEFINED_ERROR_MESSAGE =
    QStringLiteral("Undefined network error");

namespace {
// One value shared by every monitor, and readable from any thread.
std::atomic<int> transfer_timeout_ms{HttpReplayMonitor::DEFAULT_TRANSFER_TIMEOUT_MS};
}

HttpReplayMonitor::HttpReplayMonitor(QNetworkReply* reply, HttpRequest* request, QObject* parent)
    : QObject(parent),
      reply_(reply),
      request_(request),
      request_id_(request ? request->getId() : 0),
      timer_(new QTimer(this)) {
    connect(reply_, &QNetworkReply::uploadProgress, this,
            &HttpReplayMonitor::handleReplyUploadProgress);
    connect(reply_, &QNetworkReply::downloadProgress, this, &HttpReplayMonitor::handleActivity);
    connect(reply_, &QNetworkReply::errorOccurred, this, &HttpReplayMonitor::handleNetworkErrors);
    connect(reply_, &QNetworkReply::finished, this, &HttpReplayMonitor::handleFinished);
    startTimer();
}

HttpReplayMonitor::HttpReplayMonitor(HttpUploadConnection* upload, HttpRequest* request,
                                     QObject* parent)
    : QObject(parent),
      upload_(upload),
      request_(request),
      request_id_(request ? request->getId() : 0),
      timer_(new QTimer(this)) {
    connect(upload_, &HttpUploadConnection::uploadProgress, this,
            &HttpReplayMonitor::handleReplyUploadProgress);
    connect(upload_, &HttpUploadConnection::downloadProgress, this,
            &HttpReplayMonitor::handleActivity);
    connect(upload_, &HttpUploadConnection::errorOccurred, this,
            &HttpReplayMonitor::handleNetworkErrors);
    connect(upload_, &HttpUploadConnection::finished, this, &HttpReplayMonitor::handleFinished);
    startTimer();
}

void HttpReplayMonitor::startTimer() {
    timer_->setSingleShot(true);
    // The interval is read once, so a later change to the transfer timeout does not affect this
    // monitor.
    timer_->setInterval(getTransferTimeout());
    connect(timer_, &QTimer::timeout, this, &HttpReplayMonitor::handleTransferTimeout);
    timer_->start();
}

HttpReplayMonitor::~HttpReplayMonitor() = default;

QString HttpReplayMonitor::messageForError(QNetworkReply::NetworkError code) {
    switch (code) {
        case QNetworkReply::HostNotFoundError:
            return HOST_NOT_FOUND_MESSAGE;
        case QNetworkReply::TimeoutError:
            return TIMEOUT_MESSAGE;
        default:
            return UNDEFINED_ERROR_MESSAGE;
    }
}

void HttpReplayMonitor::setTransferTimeout(int milliseconds) {
    // Zero or a negative value restores the default of 60000 ms.
    transfer_timeout_ms = milliseconds > 0 ? milliseconds : DEFAULT_TRANSFER_TIMEOUT_MS;
}

int HttpReplayMonitor::getTransferTimeout() {
    return transfer_timeout_ms;
}

void HttpReplayMonitor::handleReplyUploadProgress(qint64 sent, qint64 total) {
    handleActivity();
    // Once a positive total has been seen, a (0, 0) report is dropped. A (0, 0) before any real
    // total is still passed on.
    if (sent == 0 && total == 0 && upload_reported_) {
        return;
    }
    upload_reported_ = upload_reported_ || total > 0;
    emit uploadProgress(request_id_, sent, total);
}

void HttpReplayMonitor::handleActivity() {
    // Only a running timer is restarted, so progress after finish or after an error does not arm
    // it again.
    if (timer_->isActive()) {
        timer_->start();
    }
}

void HttpReplayMonitor::handleTransferTimeout() {
    // Aborting reports OperationCanceledError, which is turned into the time-out below.
    if (reply_ && !reply_->isFinished()) {
        timed_out_ = true;
        reply_->abort();
    } else if (upload_ && !upload_->isFinished()) {
        timed_out_ = true;
        upload_->abort();
    }
}

void HttpReplayMonitor::handleNetworkErrors(QNetworkReply::NetworkError code) {
    timer_->stop();
    // Aborts and follow-up errors of the same transfer are ignored after the first report.
    if (error_reported_) {
        return;
    }
    error_reported_ = true;
    if (timed_out_) {
        code = QNetworkReply::TimeoutError;
    }
    NetworkErrorText::Failure failure;
    failure.code = code;
    // The interval is what the monitor waited, so the message can state the length of the
    // time-out.
    failure.timeout_ms = timer_->interval();
    failure.refused_certificate = refused_certificate_;
    // A reply supplies its status, reason and library error text. An upload supplies status and
    // reason only.
    if (reply_) {
        failure.host = NetworkErrorText::hostOf(reply_->url());
        failure.http_status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        failure.http_reason =
            reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        failure.library_text = reply_->errorString();
    } else if (upload_) {
        failure.host = NetworkErrorText::hostOf(upload_->url());
        failure.http_status = upload_->statusCode();
        failure.http_reason = QString::fromLatin1(upload_->reasonPhrase());
    }
    // When no host can be named, the short fixed message for the code is used instead.
    const QString message =
        failure.host.isEmpty() ? messageForError(code) : NetworkErrorText::describe(failure);
    Singleton<Logger>::getInstance()->log(message);
    emit networkError(request_id_, message);
}

void HttpReplayMonitor::handleFinished() {
    // Stopping the timer here keeps it from aborting a transfer that has already finished.
    timer_->stop();
    emit requestFinished();
}

}  // namespace tarnvale::core::network
