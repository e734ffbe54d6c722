/*
 * Decides where the client keeps its files. The executable's directory is used when it lies
 * outside the installed program directories and a file can actually be created there. Otherwise
 * the per-user data directory is used, created on demand and restricted to its owner.
 */
#include "utils/ApplicationDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace tarnvale::core::utils {

bool ApplicationDirectory::isWritableDirectory(const QString& dir) {
    if (!QDir(dir).exists()) {
        return false;
    }
    // The probe file is created on open() and removed when it goes out of scope; a successful open
    // is the only proof of writability used.
    QTemporaryFile probe(dir + QStringLiteral("/.tarnvale-write-probe-XXXXXX"));
    return probe.open();
}

bool ApplicationDirectory::isSystemDirectory(const QString& dir) {
    // canonicalFilePath() resolves symbolic links and is empty for a path that does not exist, in
    // which case the cleaned absolute path is compared instead.
    QString path = QFileInfo(dir).canonicalFilePath();
    if (path.isEmpty()) {
        path = QDir::cleanPath(QDir(dir).absolutePath());
    }
    // The directories installed programs live in; a source tree built under /usr/src is no
    // installed copy.
    static const QString program_dirs[] = {QStringLiteral("/usr/bin"),
                                           QStringLiteral("/usr/sbin"),
                                           QStringLiteral("/usr/games"),
                                           QStringLiteral("/usr/local/bin"),
                                           QStringLiteral("/usr/local/sbin"),
                                           QStringLiteral("/bin"),
                                           QStringLiteral("/sbin")};
    static const QString program_trees[] = {
        QStringLiteral("/usr/lib/"), QStringLiteral("/usr/libexec/"),
        QStringLiteral("/usr/local/lib/"), QStringLiteral("/usr/local/libexec/"),
        QStringLiteral("/lib/")};
    // Program directories match exactly, so /usr/bin/x is not one. Trees match by prefix with a
    // trailing slash, so /usr/lib/x matches while /usr/lib itself and /usr/library do not.
    for (const QString& program_dir : program_dirs) {
        if (path == program_dir) {
            return true;
        }
    }
    for (const QString& tree : program_trees) {
        if (path.startsWith(tree)) {
            return true;
        }
    }
    return false;
}

QString ApplicationDirectory::userDataDirectory() {
    // Named here rather than after the running application, so the command-line client
    // (which has a name of its own) finds the desktop client's files.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tarnvale/Tarnvale Direct");
}

QString ApplicationDirectory::dataDirectoryFor(const QString& app_dir) {
    if (!isSystemDirectory(app_dir) && isWritableDirectory(app_dir)) {
        return app_dir;
    }
    const QString data_dir = userDataDirectory();
    // The path is returned whether or not creating it or restricting it to the owner succeeded.
    QDir().mkpath(data_dir);
    QFile::setPermissions(data_dir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return data_dir;
}

}  // namespace tarnvale::core::utils
