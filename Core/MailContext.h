#pragma once

#include <QString>

#include "IContext.h"

class QDataStream;

namespace tarnvale::core {

// The mail form: recipients (one string, as typed), subject, message, and the optional
// password and limits. A limit of 0 means not set.
class MailContext : public IContext {
public:
    MailContext() = default;
    MailContext(const QString& receiver, const QString& subject, const QString& message);

    void setRecipients(const QString& receiver) { receiver_ = receiver; }
    void setSubject(const QString& subject) { subject_ = subject; }
    void setMessage(const QString& message) { message_ = message; }
    void setCopyToStorage(bool copy_to_storage) { copy_to_storage_ = copy_to_storage; }
    // Also marks the context as having a password, even for an empty one.
    void setPassword(const QString& password);
    void setMaxDownloads(int max_downloads) { max_downloads_ = max_downloads; }
    void setExpiredDays(int expired_days) { expired_days_ = expired_days; }

    QString getRecipients() const { return receiver_; }
    QString getSubject() const { return subject_; }
    QString getMessage() const { return message_; }
    bool isCopyToStorage() const { return copy_to_storage_; }
    bool hasPassword() const { return has_password_; }
    QString getPassword() const { return password_; }
    int getMaxDownloads() const { return max_downloads_; }
    int getExpiredDays() const { return expired_days_; }
    bool hasLimitedDownloads() const { return max_downloads_ != 0; }
    bool hasLimitedDays() const { return expired_days_ != 0; }

    // The record: receiver, subject, message (QString), copy to storage, has password
    // (bool), password (QString), max downloads, expired days (qint32), nothing else.
    void saveToStream(QDataStream* stream) const;
    // Reads the record into this object; the stream's status tells whether it was whole.
    void loadFromStream(QDataStream* stream);

private:
    QString receiver_;
    QString subject_;
    QString message_;
    bool copy_to_storage_ = false;
    bool has_password_ = false;
    QString password_;
    qint32 max_downloads_ = 0;
    qint32 expired_days_ = 0;
};

}  // namespace tarnvale::core
