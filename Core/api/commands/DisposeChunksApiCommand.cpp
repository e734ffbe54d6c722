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
    if (!arguments) {
        support::logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("upload_id"), arguments->getString());
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::POST);
}

AbstractApiCommandResult* DisposeChunksApiCommand::execute(const QDomDocument& /*document*/) {
    return new AbstractApiCommandResult();
}

}  // namespace tarnvale::core::api::commands
