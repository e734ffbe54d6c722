#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Whether the user may upload files of that total size into storage (a FilesCollectionInfo;
// the count is not sent). Answer as for IsAbleToSendApiCommand.
class IsAbleToUploadApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit IsAbleToUploadApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
