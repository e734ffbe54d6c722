#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The root folder of the user's storage, as a Folder with parent id 0.
class GetRootFolderApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit GetRootFolderApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
