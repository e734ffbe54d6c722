#pragma once

#include <QString>
#include <QtGlobal>

// Text of the progress line: percent, sizes, speed and remaining time, e.g.
// " 45%  12.3 MB of 27.0 MB  512.0 KB/s  0:29 left".
class ProgressLine {
public:
    // speed in bytes per millisecond, as the transfers report it. With everything uploaded
    // the line carries no speed and no time left.
    static QString format(int percent, qint64 uploaded, qint64 total, qint64 speed);
    // The closing line: "100%  27.0 MB of 27.0 MB  average 1.5 MB/s  0:18 elapsed", with the
    // bytes this run sent over its elapsed time (a resumed run counts only its own bytes).
    static QString summary(qint64 uploaded, qint64 total, qint64 sent_bytes, qint64 elapsed_ms);
    // "1:02:03" or "2:05"; "--:--" when unknown.
    static QString remainingTime(qint64 remaining_bytes, qint64 speed);
};
