/*
 * Asks the service to delete one folder, identified only by the id of the Folder passed as
 * argument, and answers with a bare result.
 */
#include "api/commands/DeleteStorageCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/Folder.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString DeleteStorageCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/storage/delete_folders.xml");

network::HttpRequest* DeleteStorageCommand::createHttpRequest(const QString& domain,
                                                              ApiCommandArguments* arguments) {
    // Only the folder's id is read; name, description and parent are not sent.
    const auto* folder = arguments ? arguments->getData<entities::Folder>() : nullptr;
    if (!folder) {
        support::logError(QStringLiteral("Can't cast argument to Storage model"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("folder_id"), QString::number(folder->getId()));
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::POST);
}

// The answer body is ignored: the result carries no data and no string, and is marked neither as
// error nor as empty.
AbstractApiCommandResult* DeleteStorageCommand::execute(const QDomDocument& /*document*/) {
    return new AbstractApiCommandResult();
}

}  // namespace tarnvale::core::api::commands
