#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Whether the user may send that many files of that total size (a FilesCollectionInfo).
// The result's string is the service's message; a refusal marks the result as error.
class IsAbleToSendApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit IsAbleToSendApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
