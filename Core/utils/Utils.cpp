#include "utils/Utils.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnvale::core::utils {

QString Utils::fileSizeToString(qint64 size) const
{
    static const char* const units[] = {"byte(s)", "KB", "MB", "GB", "TB"};
    constexpr int last_unit = 4;

    qint64 n = size;
    double d = static_cast<double>(size);
    int i = 0;
    while (n > 1023 && i < last_unit) {
        n /= 1024;
        d /= 1024.0;
        ++i;
    }
    return QStringLiteral("%1 %2").arg(d, 0, 'f', 1, QLatin1Char(' ')).arg(QLatin1String(units[i]));
}

namespace {

QString executableNameOf(const QString& proc_dir)
{
    const QString exe = QFile::symLinkTarget(proc_dir + QStringLiteral("/exe"));
    if (!exe.isEmpty()) {
        return QFileInfo(exe).fileName();
    }
    QFile cmdline(proc_dir + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray args = cmdline.read(4096);
    const int end = args.indexOf('\0');
    const QByteArray argv0 = end >= 0 ? args.left(end) : args;
    return QFileInfo(QFile::decodeName(argv0)).fileName();
}

// The effective user id of a process, from the "Uid:" line of /proc/PID/status (real,
// effective, saved, file system); -1 when it can't be read.
qint64 effectiveUidOf(const QString& proc_dir) {
    QFile status(proc_dir + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Files under /proc report a size of 0, so the text is read in one go.
    const QList<QByteArray> lines = status.read(16384).split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
            bool ok = false;
            const qint64 uid = ids.size() >= 2 ? ids.at(1).toLongLong(&ok) : -1;
            return ok ? uid : -1;
        }
    }
    return -1;
}

}  // namespace

int Utils::getProcessCountByName(const QString& process_name) const
{
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) {
        return 0;
    }
    int count = 0;
    // Only this user's processes: on a shared machine every user runs a client of their own.
    const qint64 own_uid = qint64(::geteuid());
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool is_pid = false;
        entry.toLongLong(&is_pid);
        if (!is_pid) {
            continue;
        }
        // A process may end while we walk; its entry then simply reads as nothing.
        if (effectiveUidOf(proc.filePath(entry)) != own_uid) {
            continue;
        }
        const QString name = executableNameOf(proc.filePath(entry));
        if (!name.isEmpty() && name.startsWith(process_name, Qt::CaseSensitive)) {
            ++count;
        }
    }
    return count;
}

}  // namespace tarnvale::core::utils
