#include "ProgressLine.h"

#include "utils/Singleton.h"
#include "utils/Utils.h"

using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;

QString ProgressLine::remainingTime(qint64 remaining_bytes, qint64 speed) {
    if (speed <= 0 || remaining_bytes < 0) {
        return QStringLiteral("--:--");
    }
    const qint64 seconds = remaining_bytes / speed / 1000;
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds / 60) % 60;
    const qint64 s = seconds % 60;
    if (h > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString ProgressLine::format(int percent, qint64 uploaded, qint64 total, qint64 speed) {
    const Utils* utils = Singleton<Utils>::getInstance();
    return QStringLiteral("%1%  %2 of %3  %4/s  %5 left")
        .arg(percent, 3)
        .arg(utils->fileSizeToString(uploaded), utils->fileSizeToString(total),
             utils->fileSizeToString(speed * 1000), remainingTime(total - uploaded, speed));
}
