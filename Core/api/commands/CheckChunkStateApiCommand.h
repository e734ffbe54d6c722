#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Asks which chunks of the upload (identifier as the argument string) the service still
// lacks. The result owns a ChunksState (take it with takeData<ChunksState>()).
class CheckChunkStateApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit CheckChunkStateApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
