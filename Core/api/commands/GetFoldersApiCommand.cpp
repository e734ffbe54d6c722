/*
 * Lists storage folders by GET, optionally narrowed by a parent id, and builds a Folder for each
 * stdClass element of the answer. The folders are returned in a list result that owns the list and
 * its entries.
 */
#include "api/commands/GetFoldersApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/commands/EntityListResult.h"
#include "api/entities/Folder.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetFoldersApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/storage/get_folders.xml");

network::HttpRequest* GetFoldersApiCommand::createHttpRequest(const QString& domain,
                                                              ApiCommandArguments* arguments) {
    // A null arguments pointer yields no request, even though the folder inside it is optional.
    if (!arguments) {
        support::logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    // Arguments without a Folder give a request with no parameters; with a Folder, its parent id,
    // not its own id, is sent.
    if (const auto* folder = arguments->getData<entities::Folder>()) {
        parameters.insert(QStringLiteral("parent_folder_id"),
                          QString::number(folder->getParentFolderId()));
    }
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::GET);
}

AbstractApiCommandResult* GetFoldersApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    auto* folders = new QList<EntityWithId*>();
    // Entries are the stdClass elements directly under data; any other elements are skipped.
    for (QDomElement entry = data.firstChildElement(QStringLiteral("stdClass")); !entry.isNull();
         entry = entry.nextSiblingElement(QStringLiteral("stdClass"))) {
        auto* folder =
            new entities::Folder(support::childText(entry, QStringLiteral("name")),
                                 support::childText(entry, QStringLiteral("description")));
        // parent_id and folder_id each fall back to 0 when absent.
        folder->setParenId(support::childInt(entry, QStringLiteral("parent_id")));
        folder->setId(support::childInt(entry, QStringLiteral("folder_id")));
        folders->append(folder);
    }
    return new EntityListResult(folders);
}

}  // namespace tarnvale::core::api::commands
