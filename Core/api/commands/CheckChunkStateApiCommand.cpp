/*
 * Builds the chunk-state query from the upload identifier and wraps the answer's data element in a
 * ChunksState that the result owns.
 */
#include "api/commands/CheckChunkStateApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/uploading/ChunksState.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString CheckChunkStateApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/uploader/get_state.xml");

network::HttpRequest* CheckChunkStateApiCommand::createHttpRequest(const QString& domain,
                                                                   ApiCommandArguments* arguments) {
    // Sent by GET with upload_id; a null arguments pointer yields no request.
    return support::uploadIdRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, arguments,
                                    support::GET);
}

AbstractApiCommandResult* CheckChunkStateApiCommand::execute(const QDomDocument& document) {
    auto* result = new AbstractApiCommandResult();
    // An answer without a data element still yields a ChunksState, built from a null element.
    result->setOwnedData(new uploading::ChunksState(support::dataElement(document)));
    return result;
}

}  // namespace tarnvale::core::api::commands
