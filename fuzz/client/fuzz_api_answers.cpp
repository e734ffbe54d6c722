// One API answer read as the command manager reads it: the first byte picks the command
// (every registered one), the rest is the answer's body. The envelope, the command's execute
// and the result it builds (with the data it owns) all run, and the result is read the way
// the receivers read it.

#include <QByteArray>
#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/ApiCommandManager.h"
#include "api/CommandRegistry.h"
#include "api/commands/AbstractApiCommand.h"
#include "api/commands/AbstractApiCommandResult.h"

using tarnvale::core::api::ApiCommandManager;
using tarnvale::core::api::CommandRegistry;
using tarnvale::core::api::commands::AbstractApiCommand;
using tarnvale::core::api::commands::AbstractApiCommandResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<std::unique_ptr<AbstractApiCommand>> commands = CommandRegistry::createAll();
    if (size == 0) {
        return 0;
    }
    AbstractApiCommand& command = *commands[data[0] % commands.size()];
    const QByteArray answer(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    std::unique_ptr<AbstractApiCommandResult> result(
        ApiCommandManager::parseAnswer(command, answer));
    if (!result) {
        __builtin_trap();  // every answer gets a result
    }
    // What every receiver looks at first.
    (void)result->hasError();
    (void)result->isEmpty();
    (void)result->getErrorMessages().size();
    (void)result->getString().size();
    (void)result->getErrorCodes().size();
    return 0;
}
