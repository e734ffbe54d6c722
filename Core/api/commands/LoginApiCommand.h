#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Opens the session: POSTs the e-mail and password of a UserAuthenticationData. The answer
// carries nothing; the session lives in the cookies the answer sets.
class LoginApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit LoginApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
