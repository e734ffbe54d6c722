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
    QTemporaryFile probe(dir + QStringLiteral("/.tarnvale-write-probe-XXXXXX"));
    return probe.open();
}

bool ApplicationDirectory::isSystemDirectory(const QString& dir) {
    QString path = QFileInfo(dir).canonicalFilePath();
    if (path.isEmpty()) {
        path = QDir::cleanPath(QDir(dir).absolutePath());
    }
    static const QString system_roots[] = {QStringLiteral("/usr"), QStringLiteral("/bin"),
                                           QStringLiteral("/sbin"), QStringLiteral("/lib")};
    for (const QString& root : system_roots) {
        if (path == root || path.startsWith(root + QLatin1Char('/'))) {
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
    QDir().mkpath(data_dir);
    QFile::setPermissions(data_dir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return data_dir;
}

}  // namespace tarnvale::core::utils
