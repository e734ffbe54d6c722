#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The final call of a storage transfer, from a StorageSendingContext: the target folder and
// the files part (as for the send call).
class UploadFilesApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit UploadFilesApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
