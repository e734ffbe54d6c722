#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "api/commands/AbstractApiCommandResult.h"

namespace tarnvale::core::network {
class HttpRequestManager;
}

namespace tarnvale::core::api::commands {
class AbstractApiCommand;
class ApiCommandArguments;
}  // namespace tarnvale::core::api::commands

namespace tarnvale::core::api {

class CommandInfo;

// Executes registered commands over a pool of 20 request managers and turns every answer
// into a result: it parses the common envelope (status, errors) and lets the command read a
// successful answer.
//
// Ownership: registered commands belong to the manager. executeCommand takes over its
// arguments. The manager owns each result and deletes it right after apiResultAvailable
// has been emitted; receivers must be connected directly and take over a data object they
// keep with result->takeData<T>().
//
// Every request identifier returned gets exactly one apiResultAvailable. When all request
// managers are busy, a command waits and goes out, oldest first, as soon as one is free.
class ApiCommandManager : public QObject {
    Q_OBJECT

public:
    static const int MAX_REQUEST_COUNT = 20;
    static const int UNDEFINED = -1;

    explicit ApiCommandManager(QObject* parent = nullptr);
    ~ApiCommandManager() override;

    // Takes over the command and registers it under its id, replacing (and later deleting)
    // any command registered under the same id.
    void addCommand(commands::AbstractApiCommand* command);
    bool hasCommand(int command_id) const;

    void setDomain(const QString& domain);
    QString getDomain() const { return domain_; }

    // Builds the command's request at once and sends it, or queues it when every request
    // manager is busy. Takes over `arguments` (may be null); the objects they point at must
    // stay alive until this call returns. Returns the request identifier, or UNDEFINED when
    // no command is registered under `command_id` or the command builds no request; then
    // no result follows.
    int executeCommand(int command_id, commands::ApiCommandArguments* arguments);

    // Requests sent and not answered yet.
    int getRequestsInFlightCount() const;

    // The result of one answer to the command: the common envelope (status, errors) read
    // here, a successful answer read by the command's execute; empty and non-XML answers
    // give an empty or an error result. Never null; the caller owns it.
    static commands::AbstractApiCommandResult* parseAnswer(commands::AbstractApiCommand& command,
                                                           const QByteArray& data);
    // Requests waiting for a free request manager.
    int getWaitingRequestsCount() const { return static_cast<int>(waiting_commands_.size()); }

signals:
    void apiRequestStarted();
    void apiRequestFinished();
    void apiResultAvailable(int command_id,
                            tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void apiRequestProgress(int request_id, qint64 sent, qint64 total);
    void apiRequestError(int request_id, QString error_message);
    // A request is about to fail because the server's certificate was refused.
    void apiCertificateRejected(int request_id, const QSslCertificate& certificate);

public slots:
    void handleHttpRequestStarted();
    void handleHttpRequestFinished(int request_id, QByteArray* data);
    void handleHttpRequestProgress(int request_id, qint64 sent, qint64 total);
    void handleHttpRequestError(int request_id, QString error_message);
    void handleHttpCertificateRejected(int request_id, QSslCertificate certificate);

private:
    void populatePool();
    network::HttpRequestManager* findFreeManager() const;
    void sendHttpRequest(network::HttpRequestManager* manager, CommandInfo* info);
    void sendWaitingCommands();
    std::unique_ptr<CommandInfo> takeCommandInfo(int request_id);

    QList<network::HttpRequestManager*> http_managers_pool_;
    QString domain_;
    std::map<int, std::unique_ptr<commands::AbstractApiCommand>> commands_;
    // Replaced commands stay alive for the requests they may still have in flight.
    std::vector<std::unique_ptr<commands::AbstractApiCommand>> replaced_commands_;
    // Every request not yet answered, sent or waiting, in the order executed.
    std::vector<std::unique_ptr<CommandInfo>> commands_stack_;
    // The waiting ones among them, oldest first.
    std::deque<CommandInfo*> waiting_commands_;
};

}  // namespace tarnvale::core::api
