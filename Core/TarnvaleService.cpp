/*
 * Facade over the API command manager. Each call method except login and logout checks the sign-in
 * flag, wraps its argument for the manager and returns the manager's request id, or UNDEFINED when
 * it refuses. The manager's signals are relayed one to one over direct connections. On the way,
 * the answer to the latest login request sets the sign-in flag, and each refused certificate is
 * remembered. Callers match answers to their requests by the returned id.
 */
#include "TarnvaleService.h"

#include "UserAuthenticationData.h"
#include "api/ApiCommandManager.h"
#include "api/CommandRegistry.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "network/CertificateTrust.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

namespace tarnvale::core {

using api::ApiCommandManager;
using api::commands::AbstractApiCommandResult;
using api::commands::ApiCommandArguments;
using utils::Logger;
using utils::Singleton;

const QString TarnvaleService::ERROR_NOT_LOGGED =
    QStringLiteral("Can't call service's api, because you are not logged!");

TarnvaleService::TarnvaleService(QObject* parent)
    : QObject(parent), api_manager_(new ApiCommandManager(this)) {
    // Results live only during the emission, so every link on the way is direct.
    connect(api_manager_, &ApiCommandManager::apiRequestStarted, this,
            &TarnvaleService::handleRequestStarted, Qt::DirectConnection);
    connect(api_manager_, &ApiCommandManager::apiRequestFinished, this,
            &TarnvaleService::handleRequestFinished, Qt::DirectConnection);
    connect(api_manager_, &ApiCommandManager::apiResultAvailable, this,
            &TarnvaleService::handleResultAvailable, Qt::DirectConnection);
    connect(api_manager_, &ApiCommandManager::apiRequestProgress, this,
            &TarnvaleService::handleRequestUploadProgress, Qt::DirectConnection);
    connect(api_manager_, &ApiCommandManager::apiCertificateRejected, this,
            &TarnvaleService::handleCertificateRejected, Qt::DirectConnection);

    // Registration happens in the constructor, so the commands are in place before any call method
    // can be used.
    api::CommandRegistry::registerAll(*api_manager_);
}

TarnvaleService::~TarnvaleService() = default;

// Each refused call is logged through the shared logger.
bool TarnvaleService::checkUserLoggedIn() {
    if (is_logged_in_) {
        return true;
    }
    Singleton<Logger>::getInstance()->log(ERROR_NOT_LOGGED);
    return false;
}

// The wrapper gets only the pointer, so the object it points to stays the caller's and must live
// until the answer arrives.
int TarnvaleService::executeWithData(int command_id, void* data) {
    return api_manager_->executeCommand(command_id, new ApiCommandArguments(data));
}

int TarnvaleService::executeWithString(int command_id, const QString& string_data) {
    return api_manager_->executeCommand(command_id, new ApiCommandArguments(string_data));
}

int TarnvaleService::executeWithoutArguments(int command_id) {
    return api_manager_->executeCommand(command_id, nullptr);
}

// Login is the one request that needs no sign-in; it first points the manager at the domain from
// the credentials.
int TarnvaleService::callLogin(UserAuthenticationData* data) {
    if (!data) {
        Singleton<Logger>::getInstance()->log(QStringLiteral("user_authentication_data is null!"));
        return UNDEFINED;
    }
    api_manager_->setDomain(data->getDomain());
    // The id is kept so that handleResultAvailable can recognise the login answer. A second login
    // replaces it, and after that the answer to the earlier login no longer changes the sign-in
    // flag.
    login_api_call_id_ = executeWithData(COMMAND_LOGIN, data);
    return login_api_call_id_;
}

int TarnvaleService::callLogout() {
    // Logout makes no request and leaves the sign-in flag as it is.
    return UNDEFINED;
}

int TarnvaleService::callGetUser() {
    return checkUserLoggedIn() ? executeWithoutArguments(COMMAND_GET_USER) : UNDEFINED;
}

int TarnvaleService::callGetContacts() {
    return checkUserLoggedIn() ? executeWithoutArguments(COMMAND_GET_CONTACTS) : UNDEFINED;
}

int TarnvaleService::callGetPlan() {
    return checkUserLoggedIn() ? executeWithoutArguments(COMMAND_GET_PLAN) : UNDEFINED;
}

int TarnvaleService::callGetAccount() {
    return checkUserLoggedIn() ? executeWithoutArguments(COMMAND_GET_ACCOUNT) : UNDEFINED;
}

int TarnvaleService::callGetRootFolder() {
    return checkUserLoggedIn() ? executeWithoutArguments(COMMAND_GET_ROOT_FOLDER) : UNDEFINED;
}

int TarnvaleService::callGetFolders(api::entities::Folder* folder) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_GET_FOLDERS, folder) : UNDEFINED;
}

int TarnvaleService::callCreateFolder(api::entities::Folder* folder) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_CREATE_FOLDER, folder) : UNDEFINED;
}

int TarnvaleService::callDeleteFolder(api::entities::Folder* folder) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_DELETE_FOLDERS, folder) : UNDEFINED;
}

int TarnvaleService::callSendFiles(api::MailSendingContext* context) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_SEND_FILE, context) : UNDEFINED;
}

int TarnvaleService::callUploadFiles(api::StorageSendingContext* context) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_UPLOAD_FILE, context) : UNDEFINED;
}

int TarnvaleService::callIsAbleToSendFiles(api::FilesCollectionInfo* info) {
    return checkUserLoggedIn() ? executeWithData(IS_ABLE_TO_SEND, info) : UNDEFINED;
}

int TarnvaleService::callIsAbleToUploadFiles(api::FilesCollectionInfo* info) {
    return checkUserLoggedIn() ? executeWithData(IS_ABLE_TO_UPLOAD, info) : UNDEFINED;
}

int TarnvaleService::callInitChunks(api::uploading::ChunksFileUploader* uploader) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_INIT_CHUNKS, uploader) : UNDEFINED;
}

int TarnvaleService::callUploadChunk(api::uploading::ChunkInfo* chunk) {
    return checkUserLoggedIn() ? executeWithData(COMMAND_UPLOAD_CHUNK, chunk) : UNDEFINED;
}

// After initialisation, chunk commands are addressed by the uploading id string alone.
int TarnvaleService::callCheckChunks(const QString& uploading_id) {
    return checkUserLoggedIn() ? executeWithString(COMMAND_CHECK_CHUNK, uploading_id) : UNDEFINED;
}

int TarnvaleService::callFinalizeChunks(const QString& uploading_id) {
    return checkUserLoggedIn() ? executeWithString(COMMAND_FINALIZE_CHUNK, uploading_id)
                               : UNDEFINED;
}

int TarnvaleService::callDisposeChunks(const QString& uploading_id) {
    return checkUserLoggedIn() ? executeWithString(COMMAND_DISPOSE_CHUNK, uploading_id) : UNDEFINED;
}

// Even the version query needs a sign-in.
int TarnvaleService::callGetVersion() {
    return checkUserLoggedIn() ? executeWithoutArguments(COMMAND_GET_VERSION) : UNDEFINED;
}

// Trust is handed to the network layer; the facade keeps no list of its own.
void TarnvaleService::trustCertificate(const QSslCertificate& certificate) {
    network::CertificateTrust::trustCertificate(certificate);
}

void TarnvaleService::handleRequestStarted() {
    emit apiRequestStarted();
}

void TarnvaleService::handleRequestFinished() {
    emit apiRequestFinished();
}

void TarnvaleService::handleResultAvailable(int id, AbstractApiCommandResult* result) {
    // A failed login sets the flag to false, so a failed re-login blocks all other calls until a
    // later login succeeds. Answers to other requests never change the flag.
    if (id == login_api_call_id_) {
        // An empty answer is no sign-in: the service confirmed nothing.
        is_logged_in_ = result && !result->hasError() && !result->isEmpty();
    }
    // Emitted after the flag is updated, so a receiver of the login answer can send the next
    // request from inside its slot without being refused.
    emit apiResultAvailable(id, result);
}

void TarnvaleService::handleRequestUploadProgress(int id, qint64 sent, qint64 total) {
    emit apiUploadProgress(id, sent, total);
}

void TarnvaleService::handleCertificateRejected(int id, const QSslCertificate& certificate) {
    // Recorded before the signal and whatever the request id, so the last refusal can still be
    // read after the emission.
    last_rejected_certificate_ = certificate;
    emit certificateRejected(id, certificate);
}

}  // namespace tarnvale::core
