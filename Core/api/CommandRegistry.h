#pragma once

namespace tarnvale::core::api {

class ApiCommandManager;

// Registers every API command with the command manager, in the order of the command table.
class CommandRegistry {
public:
    static void registerAll(ApiCommandManager& manager);
};

}  // namespace tarnvale::core::api
