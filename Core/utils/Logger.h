#pragma once

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QTextStream>

namespace tarnvale::core::utils {

// The user-facing log, "tarnvale.log": one line per message,
//   dd.MM.yyyy hh:mm LEVEL message.
// echoed (message only) to standard output. Emptied at every start.
class Logger {
public:
    static const QString LOG_FILENAME;
    static const int LEVEL_WARNING = 0;
    static const int LEVEL_ERROR = 1;

    Logger();
    ~Logger();

    void setLogFileDir(const QString& dir_path);
    QString getFileName() const { return filename_; }

    void log(int level, const QString& message);
    void log(const QString& message);
    void logWarning(const QString& message);
    void logError(const QString& message);

    // The file line for a message, without the line end.
    static QString formatLine(const QDateTime& when, int level, const QString& message);

private:
    QString filename_;
    bool is_initialized_ = false;
    QFile log_file_;
    QTextStream stream_;
    QMutex mutex_;
};

}  // namespace tarnvale::core::utils
