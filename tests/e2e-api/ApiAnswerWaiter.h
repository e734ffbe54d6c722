#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "api/commands/AbstractApiCommandResult.h"

namespace tarnvale::core {
class TarnvaleService;
}

namespace tarnvale::testing {

// What a test needs to know of one answer the facade delivered. The result object itself
// lives only during the facade's emission, so the waiter copies what it shows and lets a
// reader take the data object over while the result still exists.
struct ApiAnswer {
    bool arrived = false;
    bool error = false;
    bool empty = false;
    QString messages;
    QList<int> codes;
    QString string;
    // How many results carried this request identifier (each must come exactly once).
    int times = 0;
};

// Collects the facade's answers by request identifier and waits for them in the event loop.
//
//   ApiAnswerWaiter waiter(facade);
//   std::unique_ptr<User> user;
//   const ApiAnswer answer = waiter.wait(facade->callGetUser(), takeInto(&user));
class ApiAnswerWaiter : public QObject {
    Q_OBJECT

public:
    using Reader = std::function<void(core::api::commands::AbstractApiCommandResult*)>;

    explicit ApiAnswerWaiter(core::TarnvaleService* facade, QObject* parent = nullptr);

    // Waits until the answer to request_id has arrived (at most timeout_ms). The reader runs
    // during the emission, when the result and its data still exist. A request_id of -1
    // (no request made) returns at once with arrived false.
    ApiAnswer wait(int request_id, Reader reader = {}, int timeout_ms = 30000);

    // Sets the reader for an answer that is waited for later, when other answers are
    // awaited first (they let this one arrive too).
    void readWith(int request_id, Reader reader);

    // How many results arrived for this identifier so far.
    int timesAnswered(int request_id) const { return answers_.value(request_id).times; }

private slots:
    void handleResult(int request_id,
                      tarnvale::core::api::commands::AbstractApiCommandResult* result);

private:
    QPointer<core::TarnvaleService> facade_;
    QMap<int, ApiAnswer> answers_;
    QMap<int, Reader> readers_;
};

// A reader that takes the result's data object over into a unique_ptr.
template <typename T, typename Ptr>
ApiAnswerWaiter::Reader takeInto(Ptr* target) {
    return [target](core::api::commands::AbstractApiCommandResult* result) {
        target->reset(result->template takeData<T>());
    };
}

}  // namespace tarnvale::testing
