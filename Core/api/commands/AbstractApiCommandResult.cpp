/*
 * Holds the result's error message handling and the release of any data object the result owns.
 */
#include "api/commands/AbstractApiCommandResult.h"

namespace tarnvale::core::api::commands {

AbstractApiCommandResult::~AbstractApiCommandResult() { setData(nullptr); }

void AbstractApiCommandResult::addErrorMessage(const QString& message)
{
    error_messages_.append(message);
    has_error_ = true;
}

QString AbstractApiCommandResult::getErrorMessages() const
{
    return error_messages_.join(QStringLiteral(", "));
}

void AbstractApiCommandResult::setData(void* data)
{
    // Setting the same pointer again drops ownership without deleting; a different pointer deletes
    // the owned one first.
    if (deleter_ && data_ && data_ != data) {
        deleter_(data_);
    }
    deleter_ = nullptr;
    data_ = data;
}

}  // namespace tarnvale::core::api::commands
