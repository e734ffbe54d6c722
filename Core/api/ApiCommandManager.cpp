/*
 * Runs API commands over a fixed pool of request managers and delivers one result per request.
 * executeCommand wraps a registered command and its arguments in a CommandInfo, builds the HTTP
 * request and either sends it on a free manager or queues it; every CommandInfo stays in
 * commands_stack_ until its answer or error comes back. The pool's signals arrive at the handle
 * slots keyed by request identifier: takeCommandInfo removes the entry, parseAnswer turns the body
 * into a result, queued commands go out, and apiResultAvailable is emitted with a result deleted
 * right after. Commands must be registered with addCommand before executeCommand can find them.
 */
#include "api/ApiCommandManager.h"

#include <QDomDocument>
#include <QDomElement>
#include <QLoggingCategory>
#include <algorithm>

#include "api/CommandInfo.h"
#include "api/commands/AbstractApiCommand.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "network/HttpRequest.h"
#include "network/HttpRequestManager.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

// Debug output, where successful answers are written, is off by default here; only info and above
// is enabled for this category.
Q_LOGGING_CATEGORY(lcApi, "tarnvale.api", QtInfoMsg)

namespace tarnvale::core::api {

using commands::AbstractApiCommand;
using commands::AbstractApiCommandResult;
using commands::ApiCommandArguments;
using network::HttpRequest;
using network::HttpRequestManager;
using utils::Logger;
using utils::Singleton;

namespace {
// These messages go to the shared Logger instance, not to the Qt logging category.
void log(const QString& message) {
    Singleton<Logger>::getInstance()->log(message);
}
}  // namespace

ApiCommandManager::ApiCommandManager(QObject* parent) : QObject(parent) {
    populatePool();
}

ApiCommandManager::~ApiCommandManager() {
    // The request managers abort their replies when they go; none of them may report into
    // this half-destroyed object.
    for (HttpRequestManager* manager : http_managers_pool_) {
        manager->disconnect(this);
        delete manager;
    }
    http_managers_pool_.clear();
}

void ApiCommandManager::populatePool() {
    // Exactly MAX_REQUEST_COUNT managers are made, once; the pool never grows, so the twenty-first
    // concurrent request waits in the queue.
    for (int i = 0; i < MAX_REQUEST_COUNT; ++i) {
        auto* manager = new HttpRequestManager(this);
        connect(manager, &HttpRequestManager::requestStarted, this,
                &ApiCommandManager::handleHttpRequestStarted);
        connect(manager, &HttpRequestManager::requestFinished, this,
                &ApiCommandManager::handleHttpRequestFinished);
        connect(manager, &HttpRequestManager::requestProgress, this,
                &ApiCommandManager::handleHttpRequestProgress);
        connect(manager, &HttpRequestManager::requestError, this,
                &ApiCommandManager::handleHttpRequestError);
        connect(manager, &HttpRequestManager::certificateRejected, this,
                &ApiCommandManager::handleHttpCertificateRejected);
        http_managers_pool_.append(manager);
    }
}

void ApiCommandManager::addCommand(AbstractApiCommand* command) {
    if (!command) {
        return;
    }
    // operator[] creates an empty slot for a new id; an existing command is moved aside instead of
    // deleted because CommandInfo entries still in flight hold raw pointers to it.
    auto& slot = commands_[command->getId()];
    if (slot && slot.get() != command) {
        replaced_commands_.push_back(std::move(slot));
    }
    slot.reset(command);
}

bool ApiCommandManager::hasCommand(int command_id) const {
    return commands_.find(command_id) != commands_.end();
}

void ApiCommandManager::setDomain(const QString& domain) {
    domain_ = domain;
}

int ApiCommandManager::getRequestsInFlightCount() const {
    // commands_stack_ holds sent and waiting entries alike, so the difference counts the sent
    // ones: with 23 unanswered requests of which 3 are queued, this gives 20.
    return static_cast<int>(commands_stack_.size() - waiting_commands_.size());
}

HttpRequestManager* ApiCommandManager::findFreeManager() const {
    // The first idle manager in pool order is chosen; null when all are busy.
    for (HttpRequestManager* manager : http_managers_pool_) {
        if (!manager->isBusy()) {
            return manager;
        }
    }
    return nullptr;
}

int ApiCommandManager::executeCommand(int command_id, ApiCommandArguments* arguments) {
    // Taking ownership at once frees the arguments on the not-found return as well.
    std::unique_ptr<ApiCommandArguments> owned_arguments(arguments);
    const auto found = commands_.find(command_id);
    if (found == commands_.end()) {
        log(QStringLiteral("Selected command not found"));
        return UNDEFINED;
    }

    // The CommandInfo draws the request identifier here; if no request gets built below, dropping
    // it frees the arguments and that identifier is never handed out.
    auto info = std::make_unique<CommandInfo>(found->second.get(), owned_arguments.release());
    HttpRequest* request = info->getCommand()->createHttpRequest(domain_, info->getArguments());
    if (!request) {
        log(QStringLiteral("Http request is NULL"));
        return UNDEFINED;
    }
    // Stamping the identifier on the request is what lets the request manager's signals find this
    // entry again in takeCommandInfo.
    request->setId(info->getId());
    info->setHttpRequest(request);

    const int request_id = info->getId();
    CommandInfo* raw_info = info.get();
    commands_stack_.push_back(std::move(info));
    // A free manager is used only while nothing is queued, so a new command never overtakes older
    // waiting ones.
    if (HttpRequestManager* manager = findFreeManager(); manager && waiting_commands_.empty()) {
        sendHttpRequest(manager, raw_info);
    } else {
        waiting_commands_.push_back(raw_info);
    }
    return request_id;
}

void ApiCommandManager::sendHttpRequest(HttpRequestManager* manager, CommandInfo* info) {
    manager->sendRequest(info->getHttpRequest());
}

void ApiCommandManager::sendWaitingCommands() {
    // Sends queued commands oldest first until the queue is empty or every manager is busy again.
    while (!waiting_commands_.empty()) {
        HttpRequestManager* manager = findFreeManager();
        if (!manager) {
            return;
        }
        CommandInfo* info = waiting_commands_.front();
        waiting_commands_.pop_front();
        sendHttpRequest(manager, info);
    }
}

std::unique_ptr<CommandInfo> ApiCommandManager::takeCommandInfo(int request_id) {
    // The most recently executed one, should an identifier ever repeat.
    for (auto it = commands_stack_.rbegin(); it != commands_stack_.rend(); ++it) {
        if ((*it)->getId() == request_id) {
            std::unique_ptr<CommandInfo> info = std::move(*it);
            // std::next(it).base() is the forward iterator to the same element, so the moved-from
            // slot is erased and the other entries keep their order.
            commands_stack_.erase(std::next(it).base());
            // Removing the pointer from the queue too keeps waiting_commands_ a subset of
            // commands_stack_, so nothing in it points at info once info is destroyed.
            waiting_commands_.erase(
                std::remove(waiting_commands_.begin(), waiting_commands_.end(), info.get()),
                waiting_commands_.end());
            return info;
        }
    }
    return nullptr;
}

void ApiCommandManager::handleHttpRequestStarted() {
    emit apiRequestStarted();
}

void ApiCommandManager::handleHttpRequestProgress(int request_id, qint64 sent, qint64 total) {
    emit apiRequestProgress(request_id, sent, total);
}

void ApiCommandManager::handleHttpCertificateRejected(int request_id, QSslCertificate certificate) {
    emit apiCertificateRejected(request_id, certificate);
}

AbstractApiCommandResult* ApiCommandManager::parseAnswer(AbstractApiCommand& command,
                                                         const QByteArray& data) {
    const int command_id = command.getId();
    const QString response_line =
        QStringLiteral("Invalid api response: %1 \n").arg(command_id) + QString::fromUtf8(data);

    QDomDocument document;
    // Only a non-empty body that parses as XML is read as the envelope; anything else goes to the
    // empty or invalid branches below.
    if (!data.isEmpty() && document.setContent(data)) {
        const QDomElement root = document.documentElement();
        // A missing or non-numeric status reads as 0 and counts as failure; only exactly 1 is
        // success.
        const int status = root.firstChildElement(QStringLiteral("status")).text().toInt();
        if (status == 1) {
            // A success is no error: it goes to the debug output only.
            qCDebug(lcApi).noquote() << "api response:" << command_id << data;
            AbstractApiCommandResult* result = command.execute(document);
            if (!result) {
                // A command that returns nothing must not leave the caller without an answer.
                result = new AbstractApiCommandResult();
                result->markAsError();
            }
            return result;
        }
        log(response_line);
        auto* result = new AbstractApiCommandResult();
        result->markAsError();
        const QDomElement errors = root.firstChildElement(QStringLiteral("errors"));
        // Each Tarnvale_Api_Error element adds one message and one code in document order, a
        // missing code element adding 0; two such errors give a result with two messages and two
        // codes.
        for (QDomElement error = errors.firstChildElement(QStringLiteral("Tarnvale_Api_Error"));
             !error.isNull();
             error = error.nextSiblingElement(QStringLiteral("Tarnvale_Api_Error"))) {
            const QString message = error.firstChildElement(QStringLiteral("message")).text();
            const int code = error.firstChildElement(QStringLiteral("code")).text().toInt();
            result->addErrorMessage(message);
            result->addErrorCode(code);
            log(QStringLiteral("Response with error: %1. Code: %2 \n").arg(message).arg(code));
        }
        return result;
    }

    auto* result = new AbstractApiCommandResult();
    // An empty body gives a result marked empty, kept apart from the invalid-XML case, which
    // carries an error message.
    if (data.isEmpty()) {
        log(response_line);
        result->markAsEmpty();
        log(QStringLiteral("Empty api response: %1 \n").arg(command_id));
    } else {
        result->addErrorMessage(QStringLiteral("Invalid xml response"));
        log(response_line);
        log(response_line);
    }
    return result;
}

void ApiCommandManager::handleHttpRequestFinished(int request_id, QByteArray* data) {
    emit apiRequestFinished();

    // An identifier that is not found still lets the queue move on, so the freed request manager
    // does not sit idle.
    std::unique_ptr<CommandInfo> info = takeCommandInfo(request_id);
    if (!info) {
        log(QStringLiteral("CommandInfo for curent request_id are not found!"));
        sendWaitingCommands();
        return;
    }
    // The answer is read before anything else is sent: the buffer belongs to the request
    // manager, which is free again now.
    std::unique_ptr<AbstractApiCommandResult> result(
        parseAnswer(*info->getCommand(), data ? *data : QByteArray()));

    // Freed capacity goes to waiting commands before receivers run; the result is deleted when
    // this function returns, right after the emission.
    sendWaitingCommands();
    emit apiResultAvailable(request_id, result.get());
}

void ApiCommandManager::handleHttpRequestError(int request_id, QString error_message) {
    // The entry, with its request and arguments, is freed at the end of this call; when none is
    // found the error result is still emitted.
    std::unique_ptr<CommandInfo> info = takeCommandInfo(request_id);
    // This result carries only the transport message, no error codes.
    auto result = std::make_unique<AbstractApiCommandResult>();
    result->addErrorMessage(error_message);

    sendWaitingCommands();
    emit apiResultAvailable(request_id, result.get());
}

}  // namespace tarnvale::core::api
