#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Helpers shared by the archive tests: independent readers (unzip, zipinfo,
// Python's zipfile) and small file-system fixtures.
namespace ziptest {

struct ProcessResult {
    int exitCode = -1;
    QByteArray output;  // standard output and standard error together
};

ProcessResult run(const QString& program, const QStringList& arguments, int timeoutMs = 300000);

// `unzip -t` (with -P when a password is given).
ProcessResult unzipTest(const QString& archive, const QString& password = QString());
// `zipinfo` listing of the whole archive.
ProcessResult zipinfo(const QString& archive);

// What Python's zipfile reads from the archive. Unless listOnly, every file
// entry (or the `only` ones) is read to the end, so its CRC-32 is checked, and
// its SHA-256 is reported. An archive zipfile refuses makes this fail the test.
struct PyArchive {
    bool ok = false;
    QByteArray error;
    QString comment;
    QList<QJsonObject> entries;  // in central directory order
    QStringList names() const;
    QJsonObject entry(const QString& name) const;
};
PyArchive pyInspect(const QString& archive, const QString& password = QString(),
                    bool listOnly = false, const QStringList& only = {});

QByteArray randomBytes(qint64 size, quint32 seed);
QString sha256(const QByteArray& data);
QString sha256OfFile(const QString& path);

void writeFile(const QString& path, const QByteArray& data);
void makeDir(const QString& path);
void setModified(const QString& path, const QDateTime& when);
// A file of `size` bytes that holds no data blocks (reads as zeros).
void makeSparseFile(const QString& path, qint64 size);

}  // namespace ziptest
