#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Turns the uploaded chunks of the upload (identifier as the argument string) into files.
class FinalizeChunksApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit FinalizeChunksApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
