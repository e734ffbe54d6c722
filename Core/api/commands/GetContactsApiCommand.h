#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The address book: a QList<EntityWithId*>* of EmailAddress, in the answer's order, in an
// EntityListResult. A contact's name is first name, one blank, last name.
class GetContactsApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit GetContactsApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
