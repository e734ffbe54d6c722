/*
 * Records each result the facade emits in a map keyed by request identifier and lets a test block
 * until one identifier has an answer. The facade's signal reaches handleResult directly, which
 * copies the result's flags, texts and codes into an ApiAnswer and passes the live result to any
 * reader registered by readWith or wait. wait spins the event loop through QTest until the map
 * shows the answer as arrived, then returns the copy. Readers must be registered before the event
 * loop runs, because the result object does not outlive the emission.
 */
#include "ApiAnswerWaiter.h"

#include <QTest>

#include "TarnvaleService.h"

namespace tarnvale::testing {

using core::TarnvaleService;
using core::api::commands::AbstractApiCommandResult;

ApiAnswerWaiter::ApiAnswerWaiter(TarnvaleService* facade, QObject* parent)
    : QObject(parent), facade_(facade) {
    // Direct: the result is deleted right after the emission.
    connect(facade, &TarnvaleService::apiResultAvailable, this, &ApiAnswerWaiter::handleResult,
            Qt::DirectConnection);
}

// Counts every emission for the identifier, even a null one. A null result leaves the flags and
// texts at their defaults and leaves a registered reader in place.
void ApiAnswerWaiter::handleResult(int request_id, AbstractApiCommandResult* result) {
    ApiAnswer& answer = answers_[request_id];
    answer.arrived = true;
    ++answer.times;
    if (!result) {
        return;
    }
    answer.error = result->hasError();
    answer.empty = result->isEmpty();
    answer.messages = result->getErrorMessages();
    answer.codes = result->getErrorCodes();
    answer.string = result->getString();
    // take removes the reader as it is fetched, so a second result for the same identifier does
    // not run it again.
    if (const Reader reader = readers_.take(request_id)) {
        reader(result);
    }
}

void ApiAnswerWaiter::readWith(int request_id, Reader reader) {
    // value() gives a default ApiAnswer for an unknown identifier, so only an answer already
    // recorded makes this refuse the reader.
    if (answers_.value(request_id).arrived) {
        qWarning("The answer to request %d arrived before its reader was set", request_id);
        return;
    }
    readers_.insert(request_id, std::move(reader));
}

ApiAnswer ApiAnswerWaiter::wait(int request_id, Reader reader, int timeout_ms) {
    if (request_id == TarnvaleService::UNDEFINED) {
        return {};
    }
    // No answer can arrive before control is back in the event loop, so the reader is in
    // place in time.
    if (reader) {
        readWith(request_id, std::move(reader));
    }
    (void)QTest::qWaitFor([this, request_id]() { return answers_.value(request_id).arrived; },
                          timeout_ms);
    // After a timeout the reader stays registered, so an answer that comes later still reaches it.
    if (answers_.value(request_id).arrived) {
        readers_.remove(request_id);
    }
    return answers_.value(request_id);
}

}  // namespace tarnvale::testing
