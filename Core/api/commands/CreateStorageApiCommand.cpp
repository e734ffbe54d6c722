/*
 * Sends a new folder's name, description and parent id by POST and reads back the folder the
 * service created, which the result owns.
 */
#include "api/commands/CreateStorageApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/Folder.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString CreateStorageApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/storage/create_folder.xml");

network::HttpRequest* CreateStorageApiCommand::createHttpRequest(const QString& domain,
                                                                 ApiCommandArguments* arguments) {
    // Null arguments and arguments without data both end in the log line and no request.
    const auto* folder = arguments ? arguments->getData<entities::Folder>() : nullptr;
    if (!folder) {
        support::logError(QStringLiteral("Can't cast argument to Storage model"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("name"), folder->getName());
    parameters.insert(QStringLiteral("description"), folder->getDescription());
    // Parent id 12 is sent as the decimal string "12".
    parameters.insert(QStringLiteral("parent_folder_id"),
                      QString::number(folder->getParentFolderId()));
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::POST);
}

AbstractApiCommandResult* CreateStorageApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    // Missing name or description elements give empty strings.
    auto* folder = new entities::Folder(support::childText(data, QStringLiteral("name")),
                                        support::childText(data, QStringLiteral("description")));
    // The id comes from folder_id and the parent from parent_id; either one absent gives 0.
    folder->setId(support::childInt(data, QStringLiteral("folder_id")));
    folder->setParenId(support::childInt(data, QStringLiteral("parent_id")));
    auto* result = new AbstractApiCommandResult();
    // Receivers keep the folder only through takeData<entities::Folder>(); otherwise it is deleted
    // with the result.
    result->setOwnedData(folder);
    return result;
}

}  // namespace tarnvale::core::api::commands
