/*
 * Asks whether files of a given total size fit into storage. Only total_size goes out as a GET
 * parameter, and the answer is read by the same permission check the send query uses.
 */
#include "api/commands/IsAbleToUploadApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/FilesCollectionInfo.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString IsAbleToUploadApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/storage/is_able_to_upload.xml");

network::HttpRequest* IsAbleToUploadApiCommand::createHttpRequest(const QString& domain,
                                                                  ApiCommandArguments* arguments) {
    const auto* info = arguments ? arguments->getData<FilesCollectionInfo>() : nullptr;
    // Missing arguments log an error and yield nullptr instead of a request.
    if (!info) {
        support::logError(QStringLiteral("Arguments is NULL"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    // Unlike the send check, getCount() is not sent here, so the number of files plays no part.
    parameters.insert(QStringLiteral("total_size"), QString::number(info->getFilesSize()));
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::GET);
}

AbstractApiCommandResult* IsAbleToUploadApiCommand::execute(const QDomDocument& document) {
    return support::permissionResult(document);
}

}  // namespace tarnvale::core::api::commands
