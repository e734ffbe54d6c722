#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace tarnvale::core::network {

// One API call: URL, named parameters (sent in key order), which parameters are files,
// in-memory file contents, method and request identifier.
class HttpRequest {
public:
    explicit HttpRequest(const QString& url);
    HttpRequest(const QString& url, const QMap<QString, QString>& parameters);
    HttpRequest(const QString& url, const QMap<QString, QString>& parameters, int access_method);

    void addFileField(const QString& name);
    bool hasFileFields() const;
    bool isFile(const QString& name) const;

    void addPureFile(const QString& name, const QByteArray& contents);
    bool hasPureFiles() const;
    bool isPureFile(const QString& name) const;
    QByteArray getPureFile(const QString& name) const;

    // A parameter whose value the command has percent-encoded already: a form body or query
    // carries it as it is instead of encoding it once more.
    void addEncodedField(const QString& name);
    bool isEncoded(const QString& name) const;

    QString getUrl() const { return url_; }
    QMap<QString, QString> getParameters() const { return parameters_; }
    int getAccessMethod() const { return access_method_; }
    int getId() const { return id_; }
    void setId(int id) { id_ = id; }

private:
    QString url_;
    QMap<QString, QString> parameters_;
    QList<QString> files_;
    QMap<QString, QByteArray> files_contents_;
    QList<QString> encoded_fields_;
    int access_method_ = 0;
    int id_ = 0;
};

}  // namespace tarnvale::core::network
