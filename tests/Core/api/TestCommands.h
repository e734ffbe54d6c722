#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "api/commands/AbstractApiCommand.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "network/HttpRequest.h"
#include "network/HttpRequestManager.h"

namespace tarnvale::test {

// Counts live instances, to see who deletes a result's data object.
struct Tracked {
    static int alive;
    Tracked() { ++alive; }
    ~Tracked() { --alive; }
};
inline int Tracked::alive = 0;

// A command for tests. It requests "/test/<id>.xml" by GET or POST. From its arguments it
// sends "n" = the argument string and "ptr" = the argument object's address (when set);
// with no arguments it sends no field. The answer's "data" text becomes the result's
// string, and the result owns a Tracked data object.
class EchoCommand : public core::api::commands::AbstractApiCommand {
public:
    explicit EchoCommand(int id, int method = core::network::HttpRequestManager::GET)
        : AbstractApiCommand(id), method_(method) {}

    void setBuildsNoRequest(bool value) { no_request_ = value; }
    // Sends a file part of this many bytes, so that the upload reports progress.
    void setPayloadSize(int size) { payload_size_ = size; }

    core::network::HttpRequest* createHttpRequest(
        const QString& domain, core::api::commands::ApiCommandArguments* arguments) override {
        if (no_request_) {
            return nullptr;
        }
        QMap<QString, QString> parameters;
        if (arguments) {
            parameters.insert(QStringLiteral("n"), arguments->getString());
            if (arguments->getData<void>()) {
                parameters.insert(
                    QStringLiteral("ptr"),
                    QString::number(reinterpret_cast<quintptr>(arguments->getData<void>())));
            }
        }
        if (payload_size_ > 0) {
            parameters.insert(QStringLiteral("chunk"), QStringLiteral("chunk_0_0"));
        }
        auto* request = new core::network::HttpRequest(
            PROTOCOL_PREFIX + domain + QStringLiteral("/test/%1.xml").arg(getId()), parameters,
            method_);
        if (payload_size_ > 0) {
            request->addFileField(QStringLiteral("chunk"));
            request->addPureFile(QStringLiteral("chunk"), QByteArray(payload_size_, 'c'));
        }
        return request;
    }

    core::api::commands::AbstractApiCommandResult* execute(const QDomDocument& document) override {
        auto* result = new core::api::commands::AbstractApiCommandResult();
        result->setString(
            document.documentElement().firstChildElement(QStringLiteral("data")).text());
        result->setOwnedData(new Tracked());
        return result;
    }

private:
    int method_;
    bool no_request_ = false;
    int payload_size_ = 0;
};

// What a receiver saw of one result, copied during the emission.
struct SeenResult {
    int id = 0;
    bool null = false;
    bool has_error = false;
    bool is_empty = false;
    QString messages;
    QList<int> codes;
    QString string;
    bool had_data = false;
};

// Records every result it receives; may take over the data objects.
class ResultCollector : public QObject {
    Q_OBJECT

public:
    QList<SeenResult> results;
    bool take_data = false;
    QList<Tracked*> taken;

    ~ResultCollector() override { qDeleteAll(taken); }

    int countFor(int id) const {
        int n = 0;
        for (const auto& r : results) {
            n += r.id == id ? 1 : 0;
        }
        return n;
    }
    SeenResult resultFor(int id) const {
        for (const auto& r : results) {
            if (r.id == id) {
                return r;
            }
        }
        return {};
    }

public slots:
    void handleApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result) {
        SeenResult seen;
        seen.id = id;
        seen.null = result == nullptr;
        if (result) {
            seen.has_error = result->hasError();
            seen.is_empty = result->isEmpty();
            seen.messages = result->getErrorMessages();
            seen.codes = result->getErrorCodes();
            seen.string = result->getString();
            seen.had_data = result->getVoid() != nullptr;
            if (take_data && result->getVoid()) {
                taken.append(result->takeData<Tracked>());
            }
        }
        results.append(seen);
    }
};

// Reads what was written to the log file after the watcher was made.
class LogWatcher {
public:
    explicit LogWatcher(const QString& dir) : path_(dir + QStringLiteral("/tarnvale.log")) {
        start_ = QFileInfo(path_).size();
    }
    QString newText() const {
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        file.seek(start_);
        return QString::fromUtf8(file.readAll());
    }

private:
    QString path_;
    qint64 start_ = 0;
};

}  // namespace tarnvale::test
