/*
 * Defines the scheme that every command puts before its domain and path.
 */
#include "api/commands/AbstractApiCommand.h"

namespace tarnvale::core::api::commands {

const QString AbstractApiCommand::PROTOCOL_PREFIX = QStringLiteral("https://");

}  // namespace tarnvale::core::api::commands
