/*
 * Runs the independent readers as child processes and wraps what they report. run merges the
 * output streams and keeps the exit code only for a normal exit. pyInspect turns the JSON printed
 * by the ZIPCHECK_SCRIPT script into PyArchive entries. The other helpers build repeatable
 * content, hashes, and files with set times or without data blocks for the tests to pack.
 */
#include "ZipTestSupport.h"

#include <sys/time.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

namespace ziptest {

ProcessResult run(const QString& program, const QStringList& arguments, int timeoutMs) {
    ProcessResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        // exitCode stays -1 here, so a missing program fails any check for exit code 0.
        result.output = "cannot start " + program.toUtf8();
        return result;
    }
    process.waitForFinished(timeoutMs);
    result.output = process.readAll();
    // A crash leaves exitCode at -1 instead of the code QProcess reports.
    if (process.exitStatus() == QProcess::NormalExit) result.exitCode = process.exitCode();
    return result;
}

ProcessResult unzipTest(const QString& archive, const QString& password) {
    QStringList args;
    // An empty password adds no -P, so unzip tests without one.
    if (!password.isEmpty()) args << QStringLiteral("-P") << password;
    args << QStringLiteral("-t") << archive;
    return run(QStringLiteral("unzip"), args);
}

ProcessResult zipinfo(const QString& archive) {
    return run(QStringLiteral("zipinfo"), {archive});
}

QStringList PyArchive::names() const {
    QStringList out;
    for (const QJsonObject& e : entries) out << e.value("name").toString();
    return out;
}

QJsonObject PyArchive::entry(const QString& name) const {
    for (const QJsonObject& e : entries) {
        if (e.value("name").toString() == name) return e;
    }
    return {};
}

PyArchive pyInspect(const QString& archive, const QString& password, bool listOnly,
                    const QStringList& only) {
    QStringList args{QStringLiteral(ZIPCHECK_SCRIPT), archive};
    if (!password.isEmpty()) args << QStringLiteral("--password") << password;
    if (listOnly) args << QStringLiteral("--list-only");
    for (const QString& name : only) args << QStringLiteral("--only") << name;

    // The distribution's interpreter starts much faster than a version-manager shim.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStringLiteral("python3");
    QProcess process;
    process.start(python, args);
    process.waitForFinished(300000);
    PyArchive result;
    const QByteArray out = process.readAllStandardOutput();
    result.error = process.readAllStandardError();
    // When the script fails, ok stays false and error holds its standard error, which the tests
    // print through QVERIFY2.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return result;

    const QJsonObject root = QJsonDocument::fromJson(out).object();
    result.comment = root.value("comment").toString();
    for (const QJsonValue& v : root.value("entries").toArray()) result.entries << v.toObject();
    result.ok = true;
    return result;
}

// The same seed always gives the same bytes. Each 32-bit draw fills four bytes and the tail takes
// one draw per byte, so size 6 uses three draws.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    qint64 i = 0;
    for (; i + 4 <= size; i += 4) {
        const quint32 v = gen.generate();
        memcpy(data.data() + i, &v, 4);
    }
    for (; i < size; ++i) data[i] = char(gen.generate());
    return data;
}

QString sha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString sha256OfFile(const QString& path) {
    QFile f(path);
    // An unreadable file gives an empty string, which never equals a real digest.
    if (!f.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// QVERIFY and QCOMPARE return only from this helper, so the calling test goes on after a failure
// is recorded.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(data), qint64(data.size()));
}

void makeDir(const QString& path) {
    QVERIFY(QDir().mkpath(path));
}

void setModified(const QString& path, const QDateTime& when) {
    const qint64 secs = when.toSecsSinceEpoch();
    timeval times[2];
    // Access and modification times are both set to the whole second, with no microseconds.
    times[0].tv_sec = times[1].tv_sec = time_t(secs);
    times[0].tv_usec = times[1].tv_usec = 0;
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), times), 0);
}

void makeSparseFile(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // resize extends the file without writing to it, so the added length holds no data blocks.
    QVERIFY(f.resize(size));
}

}  // namespace ziptest
