/*
 * Fetches the account's permissions with a plain request and turns the two flags of the answer
 * into an Account that the result owns.
 */
#include "api/commands/GetAccountApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/entities/Account.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetAccountApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/common/get_account.xml");

network::HttpRequest* GetAccountApiCommand::createHttpRequest(const QString& domain,
                                                              ApiCommandArguments* arguments) {
    (void)arguments;
    // No parameters are sent; any arguments, even null, are ignored.
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL);
}

AbstractApiCommandResult* GetAccountApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    auto* result = new AbstractApiCommandResult();
    // Only the exact value 1 enables a flag: "1" gives true, while "2", "true" or an absent
    // element give false.
    result->setOwnedData(
        new entities::Account(support::childInt(data, QStringLiteral("is_download_limitable")) == 1,
                              support::childInt(data, QStringLiteral("is_group")) == 1));
    return result;
}

}  // namespace tarnvale::core::api::commands
