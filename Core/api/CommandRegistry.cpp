#include "api/CommandRegistry.h"

namespace tarnvale::core::api {

void CommandRegistry::registerAll(ApiCommandManager& manager)
{
    (void)manager;  // the concrete commands register here as they are written
}

}  // namespace tarnvale::core::api
