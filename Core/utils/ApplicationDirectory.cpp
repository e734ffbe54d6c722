#include "utils/ApplicationDirectory.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace tarnvale::core::utils {

bool ApplicationDirectory::isWritableDirectory(const QString& dir)
{
    if (!QDir(dir).exists()) {
        return false;
    }
    QTemporaryFile probe(dir + QStringLiteral("/.tarnvale-write-probe-XXXXXX"));
    return probe.open();
}

QString ApplicationDirectory::dataDirectoryFor(const QString& app_dir)
{
    if (isWritableDirectory(app_dir)) {
        return app_dir;
    }
    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(data_dir);
    QFile::setPermissions(data_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
    return data_dir;
}

}  // namespace tarnvale::core::utils
