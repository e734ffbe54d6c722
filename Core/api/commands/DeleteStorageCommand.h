/*
 * Declares the folder deletion command with its fixed request path.
 */
#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// Deletes the argument Folder by its id.
class DeleteStorageCommand : public AbstractApiCommand {
public:
    // Joined after PROTOCOL_PREFIX and the domain to form the request address.
    static const QString COMMAND_URL;

    explicit DeleteStorageCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    // Returns a bare result regardless of the answer's content.
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
