/*
 * Implements the shared command helpers: reading text and decimal numbers from answer elements,
 * judging permission answers, and assembling form requests. filesRequest passes the files to
 * addFilesPart, which fills the parameter map and reports which keys are file fields and which are
 * pre-encoded descriptions. filesRequest then flags those keys on the new request.
 */
#include "api/commands/CommandSupport.h"

#include <QDomDocument>
#include <QDomElement>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/uploading/File.h"
#include "network/HttpRequest.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

namespace tarnvale::core::api::commands::support {

namespace {

// Returns the keys to be sent as file fields and appends the description keys through
// description_fields. Via the uploader no file field is produced, because the files were already
// uploaded in chunks.
QStringList addFilesPart(QMap<QString, QString>* parameters, const QList<entities::File*>& files,
                         bool via_uploader, QStringList* description_fields) {
    QStringList file_fields;
    for (const entities::File* file : files) {
        if (!file) {
            continue;
        }
        const QString description = encodeDescription(file->getDescription());
        if (via_uploader) {
            // File id 7 gives the key "description[7]"; two files with the same id share one map
            // entry, and the later description wins.
            const QString key =
                QStringLiteral("description[") + QString::number(file->getId()) + QLatin1Char(']');
            parameters->insert(key, description);
            description_fields->append(key);
        } else {
            const QString alias = file->getAlias();
            const QString key = QStringLiteral("description[") + alias + QLatin1Char(']');
            // Alias "file1" maps to the file's path and "description[file1]" to its encoded text;
            // a repeated alias overwrites the earlier map entries but is listed twice.
            parameters->insert(alias, file->getPath());
            parameters->insert(key, description);
            file_fields.append(alias);
            description_fields->append(key);
        }
    }
    return file_fields;
}

}  // namespace

void logError(const QString& message) {
    utils::Singleton<utils::Logger>::getInstance()->log(message);
}

QDomElement dataElement(const QDomDocument& document) {
    return document.documentElement().firstChildElement(QStringLiteral("data"));
}

QString childText(const QDomElement& parent, const QString& name) {
    return parent.firstChildElement(name).text();
}

int childInt(const QDomElement& parent, const QString& name) {
    // "12" gives 12, while "12abc", "" or an absent child give 0, since toInt reports failure as
    // 0.
    return childText(parent, name).toInt(nullptr, 10);
}

qint64 childInt64(const QDomElement& parent, const QString& name) {
    return childText(parent, name).toLongLong(nullptr, 10);
}

AbstractApiCommandResult* permissionResult(const QDomDocument& document) {
    const QDomElement root = document.documentElement();
    auto* result = new AbstractApiCommandResult();
    result->setString(childText(root, QStringLiteral("message")));
    // Data "0", any other value or an absent element all count as refusal; the message is kept
    // either way.
    if (childInt(root, QStringLiteral("data")) != 1) {
        result->markAsError();
    }
    return result;
}

network::HttpRequest* uploadIdRequest(const QString& url, ApiCommandArguments* arguments,
                                      int method) {
    if (!arguments) {
        logError(QStringLiteral("Can't cast argument to SentFileModel"));
        return nullptr;
    }
    QMap<QString, QString> parameters;
    // An empty argument string is still sent, as an empty upload_id.
    parameters.insert(QStringLiteral("upload_id"), arguments->getString());
    return new network::HttpRequest(url, parameters, method);
}

QString encodeDescription(const QString& description) {
    // UTF-8, so that text beyond Latin-1 reaches the service intact; ASCII text encodes the
    // same as with any 8-bit conversion.
    return QString::fromLatin1(description.toUtf8().toPercentEncoding());
}

network::HttpRequest* filesRequest(const QString& url, QMap<QString, QString> parameters,
                                   bool via_uploader, const QString& uploading_id,
                                   const QList<entities::File*>& files) {
    // parameters is a copy, so the caller's map receives no upload_id or file entries.
    if (via_uploader) {
        parameters.insert(QStringLiteral("upload_id"), uploading_id);
    }
    QStringList description_fields;
    const QStringList file_fields =
        addFilesPart(&parameters, files, via_uploader, &description_fields);

    auto* request = new network::HttpRequest(url, parameters, POST);
    // Only keys reported by addFilesPart are flagged; every other parameter stays a plain field.
    for (const QString& field : file_fields) {
        request->addFileField(field);
    }
    // The descriptions are encoded once, here; the form body carries them as they are.
    for (const QString& field : std::as_const(description_fields)) {
        request->addEncodedField(field);
    }
    return request;
}

}  // namespace tarnvale::core::api::commands::support
