#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Drops the service-side chunks of the upload (identifier as the argument string).
class DisposeChunksApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit DisposeChunksApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
