#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Uploads one chunk (a ChunkInfo with content) as the file part "chunk" named
// chunk_<file id>_<chunk index>, with the upload identifier, file id and chunk index.
class UploadChunkApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit UploadChunkApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
