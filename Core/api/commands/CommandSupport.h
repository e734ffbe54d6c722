#pragma once

// Helpers shared by the concrete commands: access methods, the log line for a missing
// argument, reading the answer and the files part of the send and upload requests.

#include <QList>
#include <QMap>
#include <QString>

#include "network/HttpRequestManager.h"

class QDomDocument;
class QDomElement;

namespace tarnvale::core::api::entities {
class File;
}
namespace tarnvale::core::api::commands {
class AbstractApiCommandResult;
class ApiCommandArguments;
}  // namespace tarnvale::core::api::commands

namespace tarnvale::core::api::commands::support {

// The transport's access methods.
constexpr int GET = network::HttpRequestManager::GET;
constexpr int POST = network::HttpRequestManager::POST;

// Writes the message to the user-facing log.
void logError(const QString& message);

// The answer's "data" element (a child of the document element); null when absent.
QDomElement dataElement(const QDomDocument& document);
// The text of the first child element called name; empty when absent.
QString childText(const QDomElement& parent, const QString& name);
// The child's text as a decimal integer; 0 when absent or not numeric.
int childInt(const QDomElement& parent, const QString& name);
qint64 childInt64(const QDomElement& parent, const QString& name);

// The result of the permission checks (may the user send, may the user upload): "data" and
// "message" are siblings under the document element. A refusal comes with a successful
// envelope: the result is marked as error and carries the service's text.
AbstractApiCommandResult* permissionResult(const QDomDocument& document);

// The request of the chunk commands: "upload_id" = the argument string, sent to url with the
// given access method. Without arguments it logs and returns null.
network::HttpRequest* uploadIdRequest(const QString& url, ApiCommandArguments* arguments,
                                      int method);

// A description as the service expects it: the UTF-8 bytes, percent-encoded except the
// unreserved characters (letters, digits, "-", ".", "_", "~").
QString encodeDescription(const QString& description);

// The send and upload requests: the given parameters plus the files part, by POST to url.
// Via the uploader it adds "upload_id" and for each file "description[<file id>]"; otherwise
// each file goes in the request itself: "<alias>" = path, registered as a file field, and
// "description[<alias>]". Null entries are skipped.
network::HttpRequest* filesRequest(const QString& url, QMap<QString, QString> parameters,
                                   bool via_uploader, const QString& uploading_id,
                                   const QList<entities::File*>& files);

}  // namespace tarnvale::core::api::commands::support
