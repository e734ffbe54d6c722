#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// What the account permits, as an Account: "is_download_limitable" 1 allows choosing the
// days, "is_group" 1 allows a password; any other value forbids.
class GetAccountApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit GetAccountApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
