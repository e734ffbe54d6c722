/*
 * Writes, removes and inspects the client's desktop autostart entry. setEnabled(true) builds the
 * text with contents(), which puts the executable into the Exec key through execValue(), and
 * replaces the file through a QSaveFile. setEnabled(false) deletes the file. isEnabled() reads the
 * file back and looks for Hidden in its main group. error_ holds the last failure's message and is
 * cleared at the start of each setEnabled call.
 */
#include "utils/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace tarnvale::core::utils {

const QString AutostartEntry::FILE_NAME = QStringLiteral("tarnvale-direct.desktop");

AutostartEntry::AutostartEntry(const QString& executable) : executable_(executable) {}

QString AutostartEntry::filePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + FILE_NAME;
}

bool AutostartEntry::isEnabled() const {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    // Tracks the current group, so a Hidden key under any group other than [Desktop Entry], such
    // as an action group, is ignored.
    bool in_main_group = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            in_main_group = line == "[Desktop Entry]";
        } else if (in_main_group && line.startsWith("Hidden")) {
            // "Hidden = true" also counts, since both halves are trimmed; an existing file without
            // such a line is reported enabled.
            const QList<QByteArray> parts = line.split('=');
            if (parts.size() == 2 && parts[0].trimmed() == "Hidden" &&
                parts[1].trimmed() == "true") {
                return false;
            }
        }
    }
    return true;
}

QString AutostartEntry::execValue(const QString& program) {
    // An argument with reserved characters goes in double quotes, with ", `, $ and \ escaped
    // by a backslash; "%" is doubled for field codes. The whole value is then a string value,
    // in which a backslash is written twice.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // Quoting is decided once for the whole path: a single reserved character, such as a space,
    // wraps the entire argument in quotes.
    bool needs_quotes = false;
    for (const QChar c : program) {
        if (reserved.contains(c)) {
            needs_quotes = true;
            break;
        }
    }
    QString arg;
    for (const QChar c : program) {
        // Percent signs are doubled whether or not the path is quoted, and never get a backslash.
        if (c == QLatin1Char('%')) {
            arg += QStringLiteral("%%");
        } else if (needs_quotes && (c == QLatin1Char('"') || c == QLatin1Char('`') ||
                                    c == QLatin1Char('$') || c == QLatin1Char('\\'))) {
            arg += QLatin1Char('\\');
            arg += c;
        } else {
            arg += c;
        }
    }
    if (needs_quotes) {
        arg = QLatin1Char('"') + arg + QLatin1Char('"');
    }
    QString value;
    // Second escaping level. For example "/opt/a$b/run" became "/opt/a\$b/run" inside double
    // quotes above, and here its backslash is doubled, so the file holds "/opt/a\\$b/run" in
    // quotes. A newline or tab has already forced quoting and is written as \n or \t.
    for (const QChar c : arg) {
        if (c == QLatin1Char('\\')) {
            value += QStringLiteral("\\\\");
        } else if (c == QLatin1Char('\n')) {
            value += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\t')) {
            value += QStringLiteral("\\t");
        } else {
            value += c;
        }
    }
    return value;
}

QByteArray AutostartEntry::contents() const {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Tarnvale Direct\n"
               "Comment=Send files and folders by e-mail or upload them into your "
               "online storage\n"
               "Exec=%1\n"
               "Icon=tarnvale-direct\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(execValue(executable_))
        .toUtf8();
}

bool AutostartEntry::setEnabled(bool enabled) {
    error_.clear();
    const QString path = filePath();
    if (!enabled) {
        // QFileInfo::exists() is false for a dangling symbolic link, so the isSymLink() check lets
        // such a link still be removed; nothing there at all counts as success.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
            return true;
        }
        QFile file(path);
        if (!file.remove()) {
            error_ = QStringLiteral("Can't remove %1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    }
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        error_ = QStringLiteral("Can't create the folder %1").arg(dir);
        return false;
    }
    // QSaveFile writes a temporary file and renames it only on commit(), so a failed open, write
    // or commit keeps the previous entry.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents()) < 0 || !file.commit()) {
        error_ = QStringLiteral("Can't write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace tarnvale::core::utils
