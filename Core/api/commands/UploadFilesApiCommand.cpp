/*
 * Builds the final storage upload request from a StorageSendingContext: the target folder's id
 * plus the files part from the shared filesRequest helper. execute ignores the answer and returns
 * an empty result.
 */
#include "api/commands/UploadFilesApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "StorageContext.h"
#include "api/StorageSendingContext.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/Folder.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString UploadFilesApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/storage/upload.xml");

network::HttpRequest* UploadFilesApiCommand::createHttpRequest(const QString& domain,
                                                               ApiCommandArguments* arguments) {
    const auto* sending = arguments ? arguments->getData<StorageSendingContext>() : nullptr;
    const StorageContext* context = sending ? sending->getStorageContext() : nullptr;
    const entities::Folder* folder = context ? context->getFolder() : nullptr;
    // Any link of the chain (sending, storage context, folder) may be missing. A gap logs the
    // error and returns nullptr, so past here sending is non-null.
    if (!folder) {
        support::logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    // A folder the service has not numbered yet has id 0 and is sent as folder_id=0.
    parameters.insert(QStringLiteral("folder_id"), QString::number(folder->getId()));
    return support::filesRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                 sending->IsUploadViaUploader(), sending->getUploadingId(),
                                 sending->getFiles());
}

AbstractApiCommandResult* UploadFilesApiCommand::execute(const QDomDocument& /*document*/) {
    return new AbstractApiCommandResult();
}

}  // namespace tarnvale::core::api::commands
