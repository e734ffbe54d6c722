#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

class QTimer;

namespace tarnvale::core::network {

class HttpRequest;
class HttpUploadConnection;

// Watches one reply for the request manager that sent it: reports upload progress, the end
// of the reply, and network failures in plain words that name the host (NetworkErrorText;
// each also logged).
// A transfer that makes no progress for the transfer timeout (60 s by default) is aborted
// and reported as a time-out.
class HttpReplayMonitor : public QObject {
    Q_OBJECT

public:
    static const QString HOST_NOT_FOUND_MESSAGE;
    static const QString TIMEOUT_MESSAGE;
    static const QString UNDEFINED_ERROR_MESSAGE;
    static const int DEFAULT_TRANSFER_TIMEOUT_MS = 60000;

    // The request's identifier is read once, here; the request itself is not used later.
    HttpReplayMonitor(QNetworkReply* reply, HttpRequest* request, QObject* parent = nullptr);
    // The same for an upload sent over a connection of its own.
    HttpReplayMonitor(HttpUploadConnection* upload, HttpRequest* request,
                      QObject* parent = nullptr);
    ~HttpReplayMonitor() override;

    static QString messageForError(QNetworkReply::NetworkError code);
    // The server certificate the request manager refused for this request; the failure that
    // follows names it.
    void setRefusedCertificate(const QSslCertificate& certificate) {
        refused_certificate_ = certificate;
    }

    // Time without upload or download progress after which a transfer is given up.
    // Applies to replies watched from then on.
    static void setTransferTimeout(int milliseconds);
    static int getTransferTimeout();

signals:
    void uploadProgress(int request_id, qint64 sent, qint64 total);
    void networkError(int request_id, QString error_message);
    void requestFinished();

public slots:
    void handleReplyUploadProgress(qint64 sent, qint64 total);
    void handleNetworkErrors(QNetworkReply::NetworkError code);
    void handleFinished();

private slots:
    void handleActivity();
    void handleTransferTimeout();

private:
    void startTimer();

    QNetworkReply* reply_ = nullptr;
    QPointer<HttpUploadConnection> upload_;
    HttpRequest* request_;
    int request_id_;
    QTimer* timer_;
    bool timed_out_ = false;
    bool error_reported_ = false;
    // The network library reports (0, 0) once more after the body has gone out; that report
    // would move the upload backwards.
    bool upload_reported_ = false;
    QSslCertificate refused_certificate_;
};

}  // namespace tarnvale::core::network
