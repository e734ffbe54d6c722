#pragma once

#include <memory>

namespace tarnvale::core::network {
class HttpRequest;
}

namespace tarnvale::core::api::commands {
class AbstractApiCommand;
class ApiCommandArguments;
}  // namespace tarnvale::core::api::commands

namespace tarnvale::core::api {

// One executed command: the registered command (not owned), its arguments and the HTTP
// request built from them (both owned), and the request identifier.
class CommandInfo {
public:
    // Takes over `arguments` (may be null) and draws a new request identifier.
    CommandInfo(commands::AbstractApiCommand* command, commands::ApiCommandArguments* arguments);
    ~CommandInfo();

    CommandInfo(const CommandInfo&) = delete;
    CommandInfo& operator=(const CommandInfo&) = delete;

    commands::AbstractApiCommand* getCommand() const { return command_; }
    commands::ApiCommandArguments* getArguments() const { return arguments_.get(); }
    int getId() const { return request_id_; }

    // Takes over the request.
    void setHttpRequest(network::HttpRequest* request);
    network::HttpRequest* getHttpRequest() const { return request_.get(); }

    // The next request identifier: positive and increasing for the life of the process,
    // never 0 and never -1.
    static int generateId();

private:
    commands::AbstractApiCommand* command_;
    std::unique_ptr<commands::ApiCommandArguments> arguments_;
    std::unique_ptr<network::HttpRequest> request_;
    int request_id_;
};

}  // namespace tarnvale::core::api
