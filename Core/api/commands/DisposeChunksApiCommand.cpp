/*
 * Requests by POST that the service drop the chunks of an upload, sending only its identifier.
 */
#include "api/commands/DisposeChunksApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString DisposeChunksApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/uploader/dispose.xml");

network::HttpRequest* DisposeChunksApiCommand::createHttpRequest(const QString& domain,
                                                                 ApiCommandArguments* arguments) {
    // Same parameters as the chunk-state query, but sent by POST instead of GET.
    return support::uploadIdRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, arguments,
                                    support::POST);
}

AbstractApiCommandResult* DisposeChunksApiCommand::execute(const QDomDocument& /*document*/) {
    // No data is read from the answer; reaching here on success is the whole outcome.
    return new AbstractApiCommandResult();
}

}  // namespace tarnvale::core::api::commands
