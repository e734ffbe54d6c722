/*
 * Builds the argument-free root-folder request and turns the answer's data element into a Folder,
 * with its name, description and the service's folder id.
 */
#include "api/commands/GetRootFolderApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/Folder.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetRootFolderApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/storage/get_root_folder.xml");

network::HttpRequest* GetRootFolderApiCommand::createHttpRequest(const QString& domain,
                                                                 ApiCommandArguments* arguments) {
    (void)arguments;
    // The arguments bag is never read, so any value, null included, yields the same request.
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL);
}

AbstractApiCommandResult* GetRootFolderApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    auto* folder = new entities::Folder(support::childText(data, QStringLiteral("name")),
                                        support::childText(data, QStringLiteral("description")));
    // The id is not a constructor argument, so it is set afterwards; folder_id is read as an int.
    folder->setId(support::childInt(data, QStringLiteral("folder_id")));
    // Parent 0 marks the root. Folder already defaults to 0, so this only makes it explicit.
    folder->setParenId(0);
    auto* result = new AbstractApiCommandResult();
    result->setOwnedData(folder);
    return result;
}

}  // namespace tarnvale::core::api::commands
