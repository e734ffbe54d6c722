#pragma once

#include <QString>

class QDomDocument;

namespace tarnvale::core::network {
class HttpRequest;
}

namespace tarnvale::core::api::commands {

class ApiCommandArguments;
class AbstractApiCommandResult;

// One call of the service API: builds its HTTP request from arguments and turns a
// successful XML answer into a result. Each concrete command has a static COMMAND_URL and
// requests PROTOCOL_PREFIX + domain + COMMAND_URL.
class AbstractApiCommand {
public:
    static const QString PROTOCOL_PREFIX;

    explicit AbstractApiCommand(int id) : id_(id) {}
    virtual ~AbstractApiCommand() = default;

    int getId() const { return id_; }

    // A new request owned by the caller, or nullptr when the arguments are missing.
    virtual network::HttpRequest* createHttpRequest(const QString& domain,
                                                    ApiCommandArguments* arguments) = 0;
    // Called only for answers whose status is success. Returns a new result.
    virtual AbstractApiCommandResult* execute(const QDomDocument& document) = 0;

private:
    int id_;
};

}  // namespace tarnvale::core::api::commands
