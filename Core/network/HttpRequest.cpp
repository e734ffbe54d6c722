/*
 * Holds the data of one API call: URL, parameters, method and identifier, plus name lists that
 * mark file fields and pre-encoded parameters, and in-memory file contents keyed by name. The
 * request manager reads these marks when it builds a query or body.
 */
#include "network/HttpRequest.h"

namespace tarnvale::core::network {

HttpRequest::HttpRequest(const QString& url) : url_(url) {}

HttpRequest::HttpRequest(const QString& url, const QMap<QString, QString>& parameters)
    : url_(url), parameters_(parameters)
{
}

HttpRequest::HttpRequest(const QString& url, const QMap<QString, QString>& parameters,
                         int access_method)
    : url_(url), parameters_(parameters), access_method_(access_method)
{
}

// Duplicate names are kept; isFile() only checks membership.
void HttpRequest::addFileField(const QString& name) { files_.append(name); }
bool HttpRequest::hasFileFields() const { return !files_.isEmpty(); }
bool HttpRequest::isFile(const QString& name) const { return files_.contains(name); }

void HttpRequest::addPureFile(const QString& name, const QByteArray& contents)
{
    // A second call with the same name replaces the earlier contents.
    files_contents_.insert(name, contents);
}

bool HttpRequest::hasPureFiles() const { return !files_contents_.isEmpty(); }
bool HttpRequest::isPureFile(const QString& name) const { return files_contents_.contains(name); }
QByteArray HttpRequest::getPureFile(const QString& name) const { return files_contents_.value(name); }

void HttpRequest::addEncodedField(const QString& name) {
    // Each name is recorded only once.
    if (!encoded_fields_.contains(name)) {
        encoded_fields_.append(name);
    }
}

bool HttpRequest::isEncoded(const QString& name) const {
    return encoded_fields_.contains(name);
}

}  // namespace tarnvale::core::network
