/*
 * Declares a chunked upload to the service. createHttpRequest flattens a ChunksFileUploader into
 * bracket-keyed POST fields for the totals, each file and each chunk. execute returns the upload
 * identifier from the answer. Later upload-chunk requests refer back to these chunks by file id
 * and chunk index.
 */
#include "api/commands/InitUploadApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFileInfo>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString InitUploadApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/uploader/init.xml");

network::HttpRequest* InitUploadApiCommand::createHttpRequest(const QString& domain,
                                                              ApiCommandArguments* arguments) {
    const auto* uploader =
        arguments ? arguments->getData<uploading::ChunksFileUploader>() : nullptr;
    // Without an uploader no request is built; the error is logged and the caller gets nullptr.
    if (!uploader) {
        support::logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("total_size"), QString::number(uploader->getTotalSize()));
    const int files_count = uploader->getFilesCount();
    parameters.insert(QStringLiteral("number_of_files"), QString::number(files_count));
    parameters.insert(QStringLiteral("max_chunk_size"),
                      QString::number(uploader->getMaxChunkSize()));

    // File ids are the positions 0 to count-1. A null file leaves its keys out, while
    // number_of_files still counts it.
    for (int i = 0; i < files_count; ++i) {
        const entities::File* file = uploader->getFileById(i);
        if (!file) {
            continue;
        }
        // For file 2 the keys become files[2][name], files[2][size] and files[2][md5].
        const QString key = QStringLiteral("files[") + QString::number(i) + QLatin1Char(']');
        parameters.insert(key + QStringLiteral("[name]"), file->getFullName());
        parameters.insert(key + QStringLiteral("[size]"), QString::number(file->getSize()));
        // The preparation pass already digested the whole file; read it again only when
        // that digest is not at hand. A file that is gone has no digest.
        QString md5;
        // When the path no longer exists, md5 stays empty and the key is still sent with an empty
        // value.
        if (QFileInfo::exists(file->getPath())) {
            md5 = uploader->getFileMd5(i);
            if (md5.isEmpty()) {
                md5 = file->getMd5();
            }
        }
        parameters.insert(key + QStringLiteral("[md5]"), md5);
    }

    for (const uploading::ChunkInfo* chunk : uploader->getChunks()) {
        if (!chunk) {
            continue;
        }
        // For chunk 3 of file 1 the prefix is files[1][chunks][3]. QMap insert overwrites, so two
        // chunks with the same file id and index leave only the later one's size and digest.
        const QString key = QStringLiteral("files[") + QString::number(chunk->getFileId()) +
                            QStringLiteral("][chunks][") + QString::number(chunk->getId()) +
                            QLatin1Char(']');
        parameters.insert(key + QStringLiteral("[size]"), QString::number(chunk->getSize()));
        parameters.insert(key + QStringLiteral("[md5]"), chunk->getMD5());
    }
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                    support::POST);
}

AbstractApiCommandResult* InitUploadApiCommand::execute(const QDomDocument& document) {
    auto* result = new AbstractApiCommandResult();
    // text() joins all text beneath data, so the identifier is the element's whole content,
    // untrimmed.
    result->setString(support::dataElement(document).text());
    return result;
}

}  // namespace tarnvale::core::api::commands
