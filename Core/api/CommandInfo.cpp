/*
 * Holds one executed command with its owned arguments and request, and draws request identifiers
 * for the whole process from one lock-free counter.
 */
#include "api/CommandInfo.h"

#include <atomic>
#include <limits>

#include "api/commands/ApiCommandArguments.h"
#include "network/HttpRequest.h"

namespace tarnvale::core::api {

CommandInfo::CommandInfo(commands::AbstractApiCommand* command,
                         commands::ApiCommandArguments* arguments)
    : command_(command), arguments_(arguments), request_id_(generateId()) {}

CommandInfo::~CommandInfo() = default;

void CommandInfo::setHttpRequest(network::HttpRequest* request) {
    request_.reset(request);
}

int CommandInfo::generateId() {
    static std::atomic<int> last_id{0};
    int current = last_id.load();
    int next = 0;
    do {
        // After about two thousand million requests the numbering starts again at 1.
        next = current == std::numeric_limits<int>::max() ? 1 : current + 1;
    } while (!last_id.compare_exchange_weak(current, next));
    return next;
}

}  // namespace tarnvale::core::api
