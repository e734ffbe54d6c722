#pragma once

#include <QObject>
#include <QSslCertificate>
#include <QString>

// Complete, so that receivers can connect to apiResultAvailable by member pointer.
#include "api/commands/AbstractApiCommandResult.h"

namespace tarnvale::core::api {
class ApiCommandManager;
class FilesCollectionInfo;
class MailSendingContext;
class StorageSendingContext;
}  // namespace tarnvale::core::api

namespace tarnvale::core::api::entities {
class Folder;
}

namespace tarnvale::core::api::uploading {
class ChunkInfo;
class ChunksFileUploader;
}  // namespace tarnvale::core::api::uploading

namespace tarnvale::core {

class UserAuthenticationData;

// The one object through which the client calls the service API. Every call operation
// returns at once with a request identifier (a positive number, unique for the life of the
// process), or UNDEFINED (-1) when no request was made: then no answer will follow. The answer
// arrives later as apiResultAvailable(request_id, result); every receiver acts only on the
// identifiers it holds.
//
// Results: the result pointer is valid only during the emission of apiResultAvailable and is
// deleted right after it, so receivers must be connected directly (the default on the GUI
// thread; never queued). A receiver that keeps the result's data object calls
// result->takeData<T>() during the emission; otherwise the data object goes with the result.
//
// Argument objects handed by pointer (authentication data, folders, contexts, uploaders,
// chunks) are not copied and not owned: they must stay alive and unchanged until the call
// returns (the request is built inside the call).
//
// Every call except callLogin and callLogout requires a successful login first; otherwise it
// logs ERROR_NOT_LOGGED and returns UNDEFINED.
class TarnvaleService : public QObject {
    Q_OBJECT

public:
    static const QString ERROR_NOT_LOGGED;
    static const int UNDEFINED = -1;

    static const int COMMAND_LOGIN = 1;
    static const int COMMAND_GET_USER = 2;
    static const int COMMAND_GET_PLAN = 3;
    static const int COMMAND_GET_ACCOUNT = 4;
    static const int COMMAND_GET_CONTACTS = 10;
    static const int COMMAND_GET_ROOT_FOLDER = 20;
    static const int COMMAND_GET_FOLDERS = 21;
    static const int COMMAND_CREATE_FOLDER = 22;
    static const int COMMAND_DELETE_FOLDERS = 23;
    static const int COMMAND_SEND_FILE = 30;
    static const int COMMAND_UPLOAD_FILE = 31;
    static const int IS_ABLE_TO_SEND = 32;
    static const int IS_ABLE_TO_UPLOAD = 33;
    static const int COMMAND_INIT_CHUNKS = 40;
    static const int COMMAND_UPLOAD_CHUNK = 41;
    static const int COMMAND_CHECK_CHUNK = 42;
    static const int COMMAND_FINALIZE_CHUNK = 43;
    static const int COMMAND_DISPOSE_CHUNK = 44;
    static const int COMMAND_GET_VERSION = 50;

    // Creates the command manager and registers every command (CommandRegistry).
    explicit TarnvaleService(QObject* parent = nullptr);
    ~TarnvaleService() override;

    int callLogin(UserAuthenticationData* data);
    int callLogout();
    int callGetUser();
    int callGetContacts();
    int callGetPlan();
    int callGetAccount();
    int callGetRootFolder();
    int callGetFolders(api::entities::Folder* folder);
    int callCreateFolder(api::entities::Folder* folder);
    int callDeleteFolder(api::entities::Folder* folder);
    int callSendFiles(api::MailSendingContext* context);
    int callUploadFiles(api::StorageSendingContext* context);
    int callIsAbleToSendFiles(api::FilesCollectionInfo* info);
    int callIsAbleToUploadFiles(api::FilesCollectionInfo* info);
    int callInitChunks(api::uploading::ChunksFileUploader* uploader);
    int callUploadChunk(api::uploading::ChunkInfo* chunk);
    int callCheckChunks(const QString& uploading_id);
    int callFinalizeChunks(const QString& uploading_id);
    int callDisposeChunks(const QString& uploading_id);
    int callGetVersion();

    // True once the answer to the latest login call arrived without error.
    bool isLoggedIn() const { return is_logged_in_; }

    // The server certificate that failed verification in the most recent request that was
    // refused for it (null when none was refused yet). Subject, issuer, validity and the
    // SHA-256 digest (network::CertificateTrust::fingerprintOf) are what a trust prompt shows.
    QSslCertificate getLastRejectedCertificate() const { return last_rejected_certificate_; }
    // Trusts exactly this certificate from now on (stores its fingerprint in the
    // configuration and drops open connections). A null certificate removes the trust.
    void trustCertificate(const QSslCertificate& certificate);

    // The command manager, e.g. to register further commands.
    api::ApiCommandManager* getApiManager() const { return api_manager_; }

signals:
    void apiRequestStarted();
    void apiRequestFinished();
    void apiResultAvailable(int command_id,
                            tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void apiUploadProgress(int request_id, qint64 sent, qint64 total);
    // Emitted before the failed request's error result when a server certificate was refused.
    void certificateRejected(int request_id, const QSslCertificate& certificate);

public slots:
    void handleRequestStarted();
    void handleRequestFinished();
    void handleResultAvailable(int id,
                               tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void handleRequestUploadProgress(int id, qint64 sent, qint64 total);
    void handleCertificateRejected(int id, const QSslCertificate& certificate);

private:
    bool checkUserLoggedIn();
    int executeWithData(int command_id, void* data);
    int executeWithString(int command_id, const QString& string_data);
    int executeWithoutArguments(int command_id);

    int login_api_call_id_ = 0;
    bool is_logged_in_ = false;
    api::ApiCommandManager* api_manager_ = nullptr;
    QSslCertificate last_rejected_certificate_;
};

}  // namespace tarnvale::core
