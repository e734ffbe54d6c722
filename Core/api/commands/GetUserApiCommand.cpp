/*
 * Builds the argument-free get-user request and turns the answer's data element into a User from
 * user_id, firstname and lastname, returned in a new result.
 */
#include "api/commands/GetUserApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/User.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetUserApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/common/get_user.xml");

network::HttpRequest* GetUserApiCommand::createHttpRequest(const QString& domain,
                                                           ApiCommandArguments* arguments) {
    (void)arguments;
    // arguments is never read, so callers may pass null.
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL);
}

AbstractApiCommandResult* GetUserApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    auto* result = new AbstractApiCommandResult();
    // Only the id and the names come from the answer; the account id and the owner and internal
    // flags stay at User's defaults.
    result->setOwnedData(new entities::User(support::childInt(data, QStringLiteral("user_id")),
                                            support::childText(data, QStringLiteral("firstname")),
                                            support::childText(data, QStringLiteral("lastname"))));
    return result;
}

}  // namespace tarnvale::core::api::commands
