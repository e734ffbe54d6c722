/*
 * Turns the mail form into a fixed binary record and back. Both directions use the same field
 * order under the same format guard, so a record saved from a stream with any version or byte
 * order reads back the same.
 */
#include "MailContext.h"

#include <QDataStream>

namespace tarnvale::core {

MailContext::MailContext(const QString& receiver, const QString& subject, const QString& message)
    : receiver_(receiver), subject_(subject), message_(message) {}

void MailContext::setPassword(const QString& password) {
    password_ = password;
    has_password_ = true;
}

// The field order must match loadFromStream exactly, because nothing in the record marks where one
// field ends.
void MailContext::saveToStream(QDataStream* stream) const {
    StreamFormatGuard guard(stream);
    *stream << receiver_ << subject_ << message_ << copy_to_storage_ << has_password_ << password_
            << max_downloads_ << expired_days_;
}

void MailContext::loadFromStream(QDataStream* stream) {
    StreamFormatGuard guard(stream);
    *stream >> receiver_ >> subject_ >> message_ >> copy_to_storage_ >> has_password_ >>
        password_ >> max_downloads_ >> expired_days_;
}

}  // namespace tarnvale::core
