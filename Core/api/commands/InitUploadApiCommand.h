#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Declares an upload (a ChunksFileUploader): totals, every file's name, size and digest, and
// every chunk's size and digest. The answer's "data" text is the upload identifier, returned
// as the result's string.
class InitUploadApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit InitUploadApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
