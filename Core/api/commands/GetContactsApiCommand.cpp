/*
 * Fetches the address book without parameters and turns each contact element of the answer's data
 * into an EmailAddress. These are returned in a list result that owns the list and its entries.
 */
#include "api/commands/GetContactsApiCommand.h"

#include <QDomDocument>
#include <QDomElement>
#include <QMap>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CommandSupport.h"
#include "api/commands/EntityListResult.h"
#include "api/entities/EmailAddress.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api::commands {

const QString GetContactsApiCommand::COMMAND_URL =
    QStringLiteral("/client/call_api/addressbook/get_contacts.xml");

network::HttpRequest* GetContactsApiCommand::createHttpRequest(const QString& domain,
                                                               ApiCommandArguments* arguments) {
    (void)arguments;
    return new network::HttpRequest(PROTOCOL_PREFIX + domain + COMMAND_URL);
}

AbstractApiCommandResult* GetContactsApiCommand::execute(const QDomDocument& document) {
    const QDomElement data = support::dataElement(document);
    auto* contacts = new QList<EntityWithId*>();
    // Only siblings named Tarnvale_Contact are visited; other elements in data are skipped, and an
    // absent data element yields an empty list.
    for (QDomElement contact = data.firstChildElement(QStringLiteral("Tarnvale_Contact"));
         !contact.isNull();
         contact = contact.nextSiblingElement(QStringLiteral("Tarnvale_Contact"))) {
        const QString email = support::childText(contact, QStringLiteral("email"));
        const QString last_name = support::childText(contact, QStringLiteral("lastname"));
        const QString first_name = support::childText(contact, QStringLiteral("firstname"));
        // "Ann" and "Lee" give "Ann Lee"; a missing first name leaves a leading blank, as in "
        // Lee".
        auto* address =
            new entities::EmailAddress(first_name + QLatin1Char(' ') + last_name, email);
        // An absent or non-numeric contact_id gives 0.
        address->setId(support::childInt(contact, QStringLiteral("contact_id")));
        contacts->append(address);
    }
    // Even an empty list is wrapped, so receivers always get a list pointer.
    return new EntityListResult(contacts);
}

}  // namespace tarnvale::core::api::commands
