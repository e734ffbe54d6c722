#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The user's plan: its name and storage space (64 bits), as a Plan.
class GetPlanApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit GetPlanApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
