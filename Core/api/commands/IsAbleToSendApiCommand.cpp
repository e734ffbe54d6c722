/*
 * Asks whether a batch of files may be sent. The request carries the count and total size of a
 * FilesCollectionInfo as GET parameters, and the shared permission check turns the answer into a
 * result.
 */
#include "api/commands/IsAbleToSendApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/FilesCollectionInfo.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString IsAbleToSendApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/exchange/is_able_to_send.xml");

network::HttpRequest* IsAbleToSendApiCommand::createHttpRequest(const QString& domain,
                                                                ApiCommandArguments* arguments) {
    const auto* info = arguments ? arguments->getData<FilesCollectionInfo>() : nullptr;
    // A null bag, or one without a FilesCollectionInfo, ends here: the error is logged and no
    // request is returned.
    if (!info) {
        support::logError(QStringLiteral("Arguments is NULL"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("number_of_files"), QString::number(info->getCount()));
    parameters.insert(QStringLiteral("total_size"), QString::number(info->getFilesSize()));
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::GET);
}

AbstractApiCommandResult* IsAbleToSendApiCommand::execute(const QDomDocument& document) {
    // This check is shared with the upload query, so both read the answer the same way.
    return support::permissionResult(document);
}

}  // namespace tarnvale::core::api::commands
