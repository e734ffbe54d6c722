/*
 * Zip is the public face of the archive writer, and every archive operation forwards to the
 * ZipPrivate held in d, which owns the output device, the entry records and the password. Progress
 * is batched here: the writer reports bytes read through countProcessedBytes and flushes them
 * before each entryAdded signal. abortCompression sets an atomic flag that the writer polls
 * between entries. An archive must be created before entries are added, and closeArchive finishes
 * it; the destructor also calls closeArchive.
 */
#include "zip/Zip.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "zip/ZipLogging.h"
#include "zip/ZipPrivate.h"

namespace tarnvale::zip {

Zip::Zip() : QObject(nullptr), d(std::make_unique<ZipPrivate>(this)) {}

Zip::~Zip() {
    // Writes the central directory while d still exists; if the archive is already closed, this
    // returns at once.
    closeArchive();
}

bool Zip::isOpen() const {
    return d->device != nullptr;
}

void Zip::setPassword(const QString& pwd) {
    d->password = pwd;
}

void Zip::clearPassword() {
    d->password.clear();
}

QString Zip::password() const {
    return d->password;
}

Zip::ErrorCode Zip::createArchive(const QString& filename, bool overwrite) {
    auto file = std::make_unique<QFile>(filename);
    // This is refused before closeArchive runs, so an archive that is already open stays open when
    // the target exists.
    if (file->exists() && !overwrite) return FileExists;

    // Close a previous archive before its file may be opened again.
    closeArchive();
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) return OpenFailed;

    // Ownership passes to d, hence release(); on failure the new, truncated file is deleted.
    const ErrorCode ec = createArchive(file.release());
    if (ec != Ok) QFile::remove(filename);
    return ec;
}

Zip::ErrorCode Zip::createArchive(QIODevice* device) {
    if (!device) {
        qCDebug(lcTarnvaleZip) << "Invalid device.";
        return OpenFailed;
    }
    // When called from the filename overload the archive is already closed, so this returns Ok at
    // once.
    closeArchive();
    return d->createArchive(device);
}

QString Zip::archiveComment() const {
    return d->comment;
}

void Zip::setArchiveComment(const QString& comment) {
    // Ignored without an open archive and cleared on close, so it must be set between
    // createArchive and closeArchive.
    if (d->device) d->comment = comment;
}

Zip::ErrorCode Zip::addDirectoryContents(const QString& path, CompressionLevel level) {
    // IgnorePaths puts the folder's files directly at the archive root, without the folder's own
    // name.
    return addDirectory(path, QString(), IgnorePaths, level);
}

Zip::ErrorCode Zip::addDirectoryContents(const QString& path, const QString& root,
                                         CompressionLevel level) {
    return addDirectory(path, root, IgnorePaths, level);
}

Zip::ErrorCode Zip::addDirectory(const QString& path, CompressionOptions options,
                                 CompressionLevel level) {
    return addDirectory(path, QString(), options, level);
}

Zip::ErrorCode Zip::addDirectory(const QString& path, const QString& root, CompressionLevel level) {
    return addDirectory(path, root, RelativePaths, level);
}

Zip::ErrorCode Zip::addDirectory(const QString& path, const QString& root,
                                 CompressionOptions options, CompressionLevel level) {
    return d->addDirectory(path, root, options, level);
}

Zip::ErrorCode Zip::closeArchive() {
    return d->closeArchive();
}

QString Zip::formatError(ErrorCode c) const {
    switch (c) {
        case Ok:
            return QCoreApplication::translate("Zip", "ZIP operation completed successfully.");
        case ZlibInit:
            return QCoreApplication::translate("Zip", "Failed to initialize or load zlib library.");
        case ZlibError:
            return QCoreApplication::translate("Zip", "zlib library error.");
        case OpenFailed:
            return QCoreApplication::translate("Zip", "Unable to create or open file.");
        case NoOpenArchive:
            return QCoreApplication::translate("Zip", "No archive has been created yet.");
        case FileNotFound:
            return QCoreApplication::translate("Zip", "File or directory does not exist.");
        case ReadFailed:
            return QCoreApplication::translate("Zip", "File read error.");
        case WriteFailed:
            return QCoreApplication::translate("Zip", "File write error.");
        case SeekFailed:
            return QCoreApplication::translate("Zip", "File seek error.");
        case FileExists:
        default:
            return QCoreApplication::translate("Zip", "Unknown error.");
    }
}

// Batches reports: three calls of 512 KiB emit 1048576 after the second call and keep 524288
// pending until the next flush.
void Zip::countProcessedBytes(qint64 bytes) {
    pending_bytes_ += bytes;
    if (pending_bytes_ >= BYTES_REPORT_STEP) {
        flushProcessedBytes();
    }
}

void Zip::flushProcessedBytes() {
    if (pending_bytes_ > 0) {
        const qint64 bytes = pending_bytes_;
        // Zeroed before emitting, so each byte is reported once.
        pending_bytes_ = 0;
        emit bytesProcessed(bytes);
    }
}

void Zip::abortCompression() {
    is_aborted_.store(true);
}

}  // namespace tarnvale::zip
