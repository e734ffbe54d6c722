/*
 * Builds the sign-in POST from a UserAuthenticationData's e-mail and password. The answer body is
 * not read, and execute always returns an empty result.
 */
#include "api/commands/LoginApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "UserAuthenticationData.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString LoginApiCommand::COMMAND_URL = QStringLiteral("/client/login");

network::HttpRequest* LoginApiCommand::createHttpRequest(const QString& domain,
                                                         ApiCommandArguments* arguments) {
    const auto* data = arguments ? arguments->getData<UserAuthenticationData>() : nullptr;
    // With no UserAuthenticationData in the bag nothing is sent: the error is logged and nullptr
    // returned.
    if (!data) {
        support::logError(QStringLiteral("Can't cast argument to UserAuthenticationData"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("password"), data->getPassword());
    parameters.insert(QStringLiteral("email"), data->getEmail());
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::POST);
}

// The document is ignored, so any answer that reaches execute becomes a plain result with no data.
AbstractApiCommandResult* LoginApiCommand::execute(const QDomDocument& /*document*/) {
    return new AbstractApiCommandResult();
}

}  // namespace tarnvale::core::api::commands
