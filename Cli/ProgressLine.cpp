/*
 * Turns byte counts into the text of the command-line progress display. format builds the live
 * line and uses remainingTime for its clock part; summary builds the closing line from this run's
 * own bytes and time. Every size goes through Utils::fileSizeToString. Speeds arrive in bytes per
 * millisecond and are multiplied by 1000 before they are shown per second.
 */
#include "ProgressLine.h"

#include "utils/Singleton.h"
#include "utils/Utils.h"

using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;

QString ProgressLine::remainingTime(qint64 remaining_bytes, qint64 speed) {
    if (speed <= 0 || remaining_bytes < 0) {
        return QStringLiteral("--:--");
    }
    // Bytes over bytes per millisecond gives milliseconds, then seconds, truncated: 15,000,000
    // bytes at 500 bytes/ms is 30,000 ms, so 30 s and "0:30".
    const qint64 seconds = remaining_bytes / speed / 1000;
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds / 60) % 60;
    const qint64 s = seconds % 60;
    // Hours appear only from one hour up: 3725 s gives "1:02:05", while 125 s gives "2:05".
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
    // Once uploaded reaches or passes a nonzero total, the line ignores percent, shows 100 and the
    // total twice, and drops speed and time left.
    if (total > 0 && uploaded >= total) {
        return QStringLiteral("%1%  %2 of %3")
            .arg(100, 3)
            .arg(utils->fileSizeToString(total), utils->fileSizeToString(total));
    }
    return QStringLiteral("%1%  %2 of %3  %4/s  %5 left")
        .arg(percent, 3)
        .arg(utils->fileSizeToString(uploaded), utils->fileSizeToString(total),
             utils->fileSizeToString(speed * 1000), remainingTime(total - uploaded, speed));
}

QString ProgressLine::summary(qint64 uploaded, qint64 total, qint64 sent_bytes, qint64 elapsed_ms) {
    const Utils* utils = Singleton<Utils>::getInstance();
    // uploaded is clamped into 0..total, so overshoot never shows above 100%; a zero total counts
    // as 100%. For example, 13,500 of 27,000 bytes gives 50.
    const int percent = total > 0 ? int(qBound<qint64>(0, uploaded, total) * 100 / total) : 100;
    const qint64 seconds = qMax<qint64>(0, elapsed_ms) / 1000;
    const QString elapsed =
        seconds >= 3600
            ? QStringLiteral("%1:%2:%3")
                  .arg(seconds / 3600)
                  .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                  .arg(seconds % 60, 2, 10, QLatin1Char('0'))
            : QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Bytes per second over the run's own clock; zero elapsed time gives an average of 0 rather
    // than a division by zero.
    const qint64 average = elapsed_ms > 0 ? qMax<qint64>(0, sent_bytes) * 1000 / elapsed_ms : 0;
    return QStringLiteral("%1%  %2 of %3  average %4/s  %5 elapsed")
        .arg(percent, 3)
        .arg(utils->fileSizeToString(qBound<qint64>(0, uploaded, total)),
             utils->fileSizeToString(total), utils->fileSizeToString(average), elapsed);
}
