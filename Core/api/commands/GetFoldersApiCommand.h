#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The storage folders: a QList<EntityWithId*>* of Folder in the answer's order, in an
// EntityListResult. With a Folder as argument the request names its parent id.
class GetFoldersApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit GetFoldersApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
