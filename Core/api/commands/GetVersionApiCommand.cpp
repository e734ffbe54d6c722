/*
 * Requests the service version with no arguments and returns it as the result's string rather than
 * as data.
 */
#include "api/commands/GetVersionApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetVersionApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/common/get_version.xml");

network::HttpRequest* GetVersionApiCommand::createHttpRequest(const QString& domain,
                                                              ApiCommandArguments* arguments) {
    (void)arguments;
    // Same URL shape as the other argument-free commands: prefix, domain and path, joined without
    // separators.
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL);
}

AbstractApiCommandResult* GetVersionApiCommand::execute(const QDomDocument& document) {
    // The version the service announces, <data><version>; empty when it sent none.
    auto* result = new AbstractApiCommandResult();
    // trimmed() drops surrounding whitespace and newlines, so a formatted <version> element yields
    // the same string as a bare one.
    result->setString(
        support::childText(support::dataElement(document), QStringLiteral("version")).trimmed());
    return result;
}

}  // namespace tarnvale::core::api::commands
