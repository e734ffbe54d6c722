#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The version query; the result's string is the version the service announces.
class GetVersionApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit GetVersionApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
