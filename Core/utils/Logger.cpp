/*
 * Writes timestamped, levelled lines to a log file and echoes each bare message to standard
 * output, with one mutex guarding file, stream and state. setLogFileDir must succeed first: until
 * it opens the file, log() drops every message, echo included. Choosing a directory again closes
 * the previous file and empties the new one.
 */
#include "utils/Logger.h"

#include <QDateTime>
#include <QMutexLocker>
#include <cstdio>

namespace tarnvale::core::utils {

const QString Logger::LOG_FILENAME = QStringLiteral("tarnvale.log");

Logger::Logger() : filename_(LOG_FILENAME) {}

Logger::~Logger()
{
    if (log_file_.isOpen()) {
        stream_.flush();
        log_file_.close();
    }
}

void Logger::setLogFileDir(const QString& dir_path)
{
    // The stream is detached before the file closes, so it never writes to a closed device. If the
    // open below fails, is_initialized_ stays false and later log calls return at once.
    QMutexLocker lock(&mutex_);
    if (log_file_.isOpen()) {
        stream_.flush();
        stream_.setDevice(nullptr);
        log_file_.close();
    }
    is_initialized_ = false;
    filename_ = dir_path + QLatin1Char('/') + LOG_FILENAME;
    log_file_.setFileName(filename_);
    if (log_file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        stream_.setDevice(&log_file_);
        is_initialized_ = true;
    }
}

QString Logger::formatLine(const QDateTime& when, int level, const QString& message)
{
    QString level_word;
    switch (level) {
        case LEVEL_WARNING:
            level_word = QStringLiteral("WARNING");
            break;
        case LEVEL_ERROR:
            level_word = QStringLiteral("ERROR");
            break;
        // Any level other than the two constants, e.g. 2 or -1, is written as NOTICE.
        default:
            level_word = QStringLiteral("NOTICE");
            break;
    }
    return when.toString(QStringLiteral("dd.MM.yyyy hh:mm")) + QLatin1Char(' ') + level_word +
           QLatin1Char(' ') + message + QLatin1Char('.');
}

void Logger::log(int level, const QString& message)
{
    // Worker threads log too, so one line is written at a time.
    QMutexLocker lock(&mutex_);
    if (!is_initialized_) {
        return;
    }
    // Flushed after each line, so the file holds every logged message even if the process ends
    // abruptly. The stdout echo carries neither time nor level.
    stream_ << formatLine(QDateTime::currentDateTime(), level, message) << '\n';
    stream_.flush();

    const QByteArray out = message.toLocal8Bit() + ".\n";
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
}

// The overload without a level writes at LEVEL_ERROR.
void Logger::log(const QString& message) { log(LEVEL_ERROR, message); }
void Logger::logWarning(const QString& message) { log(LEVEL_WARNING, message); }
void Logger::logError(const QString& message) { log(LEVEL_ERROR, message); }

}  // namespace tarnvale::core::utils
