#pragma once

#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

// The final call of a mail transfer, from a MailSendingContext: the mail fields, the
// password and limits only when set, and the files part (chunk-uploaded files by upload
// identifier and file id, or the files themselves as file parts). The result's text is the
// link of the mail's download page.
class SendFileApiCommand : public AbstractApiCommand {
public:
    static const QString COMMAND_URL;

    explicit SendFileApiCommand(int id) : AbstractApiCommand(id) {}

    network::HttpRequest* createHttpRequest(const QString& domain,
                                            ApiCommandArguments* arguments) override;
    AbstractApiCommandResult* execute(const QDomDocument& document) override;
};

}  // namespace tarnvale::core::api::commands
