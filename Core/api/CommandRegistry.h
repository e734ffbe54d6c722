#pragma once

#include <memory>
#include <vector>

namespace tarnvale::core::api::commands {
class AbstractApiCommand;
}

namespace tarnvale::core::api {

class ApiCommandManager;

// Registers every API command with the command manager, in the order of the command table.
class CommandRegistry {
public:
    static void registerAll(ApiCommandManager& manager);
    // One instance of every command, in that order.
    static std::vector<std::unique_ptr<commands::AbstractApiCommand>> createAll();
};

}  // namespace tarnvale::core::api
