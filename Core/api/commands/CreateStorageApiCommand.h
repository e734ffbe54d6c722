#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Creates the argument Folder (name, description, parent id); the answer is the folder as
// the service created it.
class CreateStorageApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit CreateStorageApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
