/*
 * Builds the argument-free get-plan request and turns the answer's data element into a Plan with a
 * name and a storage byte count, wrapped in a new result.
 */
#include "api/commands/GetPlanApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/Plan.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetPlanApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/common/get_plan.xml");

network::HttpRequest* GetPlanApiCommand::createHttpRequest(const QString& domain,
                                                           ApiCommandArguments* arguments) {
    (void)arguments;
    // Plain concatenation inserts no separator, so the domain is used exactly as passed. Only the
    // URL is given to the request.
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL);
}

AbstractApiCommandResult* GetPlanApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    auto* result = new AbstractApiCommandResult();
    // storage is read as 64-bit, so byte counts past the int range survive.
    result->setOwnedData(new entities::Plan(support::childText(data, QStringLiteral("name")),
                                            support::childInt64(data, QStringLiteral("storage"))));
    return result;
}

}  // namespace tarnvale::core::api::commands
