/*
 * Builds the final send request of a mail transfer from a MailSendingContext and its MailContext,
 * then reads the download link from the answer. Optional settings are sent only when they hold a
 * value. The shared filesRequest helper assembles the files part from the uploader flag, the
 * upload identifier and the file list.
 */
#include "api/commands/SendFileApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "MailContext.h"
#include "api/MailSendingContext.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString SendFileApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/exchange/send.xml");

network::HttpRequest* SendFileApiCommand::createHttpRequest(const QString& domain,
                                                            ApiCommandArguments* arguments) {
    const auto* sending = arguments ? arguments->getData<MailSendingContext>() : nullptr;
    const MailContext* context = sending ? sending->getMailContext() : nullptr;
    // Either a missing sending context or one without a MailContext ends here. Past this check,
    // sending is known to be non-null.
    if (!context) {
        support::logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("subject"), context->getSubject());
    // An empty password means none, so the key is left out rather than sent empty.
    if (!context->getPassword().isEmpty()) {
        parameters.insert(QStringLiteral("password"), context->getPassword());
    }
    parameters.insert(QStringLiteral("recipients"), context->getRecipients());
    parameters.insert(QStringLiteral("message"), context->getMessage());
    // 0 means no limit: with 5 downloads the field is downloads_limit=5, and with 0 it is absent.
    // expiration_limit follows the same rule for days.
    if (context->getMaxDownloads() != 0) {
        parameters.insert(QStringLiteral("downloads_limit"),
                          QString::number(context->getMaxDownloads()));
    }
    if (context->getExpiredDays() != 0) {
        parameters.insert(QStringLiteral("expiration_limit"),
                          QString::number(context->getExpiredDays()));
    }
    return support::filesRequest(PROTOCOL_PREFIX + domain + COMMAND_URL, parameters,
                                 sending->IsUploadViaUploader(), sending->getUploadingId(),
                                 sending->getFiles());
}

AbstractApiCommandResult* SendFileApiCommand::execute(const QDomDocument& document) {
    // data/{mail_id, link}: the result's text is the link of the mail's download page
    // (empty when the service gave none).
    auto* result = new AbstractApiCommandResult();
    const QDomElement data = support::dataElement(document);
    // With no data element the string is never set and keeps the result's initial value.
    if (!data.isNull()) {
        result->setString(support::childText(data, QStringLiteral("link")).trimmed());
    }
    return result;
}

}  // namespace tarnvale::core::api::commands
