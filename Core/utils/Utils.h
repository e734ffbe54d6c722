#pragma once

#include <QString>
#include <QtGlobal>

namespace tarnvale::core::utils {

class Utils {
public:
    // "1.5 KB", "1023.0 byte(s)", ... The unit comes from the truncated integer quotient and
    // the figure from the unrounded one, so 1,048,575 bytes read "1024.0 KB". Negative sizes
    // are never divided. Sizes of 1024 TB and more stay in TB ("2048.0 TB"): TB is the
    // largest unit shown.
    QString fileSizeToString(qint64 size) const;

    // Number of running processes of this user (the effective user id, as /proc/PID/status
    // gives it) whose executable file name begins with process_name (case-sensitive). The name is
    // the base name of /proc/PID/exe, or of argv[0] when the link can't be read; /proc/PID/comm is
    // not used because the kernel cuts it to 15 characters.
    int getProcessCountByName(const QString& process_name) const;
};

}  // namespace tarnvale::core::utils
