/*
 * Builds the POST that carries one chunk's bytes to the service, naming the chunk by upload
 * identifier, file id and chunk index. The answer is not read.
 */
#include "api/commands/UploadChunkApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/uploading/ChunkInfo.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString UploadChunkApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/uploader/upload.xml");

network::HttpRequest* UploadChunkApiCommand::createHttpRequest(const QString& domain,
                                                               ApiCommandArguments* arguments) {
    const auto* chunk = arguments ? arguments->getData<uploading::ChunkInfo>() : nullptr;
    if (!chunk) {
        support::logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    // Both numbers are formatted once and reused for the chunk name and for their own fields.
    const QString file_id = QString::number(chunk->getFileId());
    const QString chunk_id = QString::number(chunk->getId());
    QMap<QString, QString> parameters;
    // File 1, chunk 3 gives the name chunk_1_3.
    parameters.insert(QStringLiteral("chunk"),
                      QStringLiteral("chunk_") + file_id + QLatin1Char('_') + chunk_id);
    parameters.insert(QStringLiteral("upload_id"), chunk->getUploadingId());
    parameters.insert(QStringLiteral("file_id"), file_id);
    parameters.insert(QStringLiteral("chunk_id"), chunk_id);
    auto* request =
        new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters, support::POST);
    // The field is first marked as a file field and then given the chunk's content. The content is
    // whatever setContent last stored, or an empty array if it was never called.
    request->addFileField(QStringLiteral("chunk"));
    request->addPureFile(QStringLiteral("chunk"), chunk->getContent());
    return request;
}

AbstractApiCommandResult* UploadChunkApiCommand::execute(const QDomDocument& /*document*/) {
    return new AbstractApiCommandResult();
}

}  // namespace tarnvale::core::api::commands
