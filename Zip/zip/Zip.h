#pragma once

#include <QFlags>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class QIODevice;

namespace tarnvale::zip {

class ZipPrivate;

// Writes a zip archive from directory trees. Each file is either stored or
// deflated (chosen per file), its local header and data are written at once,
// and the central directory follows when the archive is closed. Large input
// (files or archives of 4 GiB and more, more than 65,535 entries) gets the
// zip64 records it needs; everything else keeps the plain 32-bit layout.
class Zip : public QObject {
    Q_OBJECT

public:
    enum ErrorCode {
        Ok = 0,
        ZlibInit = 1,
        ZlibError = 2,
        FileExists = 3,
        OpenFailed = 4,
        NoOpenArchive = 5,
        FileNotFound = 6,
        ReadFailed = 7,
        WriteFailed = 8,
        SeekFailed = 9
    };

    enum CompressionLevel {
        Store = 0,
        Deflate1 = 1,
        Deflate2 = 2,
        Deflate3 = 3,
        Deflate4 = 4,
        Deflate5 = 5,
        Deflate6 = 6,
        Deflate7 = 7,
        Deflate8 = 8,
        Deflate9 = 9,
        AutoCPU = 10,
        AutoMIME = 11,
        AutoFull = 12
    };

    enum CompressionOption { RelativePaths = 1, AbsolutePaths = 2, IgnorePaths = 4 };
    Q_DECLARE_FLAGS(CompressionOptions, CompressionOption)

    Zip();
    ~Zip() override;

    bool isOpen() const;

    void setPassword(const QString& pwd);
    void clearPassword();
    QString password() const;

    // Creates a new archive file. An existing file is replaced only when
    // `overwrite` is true.
    ErrorCode createArchive(const QString& filename, bool overwrite = true);
    // Starts an archive on `device`, which is owned from now on.
    ErrorCode createArchive(QIODevice* device);

    QString archiveComment() const;
    void setArchiveComment(const QString& comment);

    ErrorCode addDirectoryContents(const QString& path, CompressionLevel level = AutoFull);
    ErrorCode addDirectoryContents(const QString& path, const QString& root,
                                   CompressionLevel level = AutoFull);
    ErrorCode addDirectory(const QString& path, CompressionOptions options,
                           CompressionLevel level = AutoFull);
    ErrorCode addDirectory(const QString& path, const QString& root,
                           CompressionLevel level = AutoFull);
    ErrorCode addDirectory(const QString& path, const QString& root, CompressionOptions options,
                           CompressionLevel level = AutoFull);

    // Writes the central directory and the end records, then releases the
    // device. Without an open archive this does nothing and returns Ok.
    ErrorCode closeArchive();

    QString formatError(ErrorCode c) const;

signals:
    // Emitted once for every file and every subfolder that addDirectory has
    // finished (whatever the result), so the count matches a walk of the tree.
    void entryAdded();
    // Bytes of file content read since the last report: emitted while a file is packed, at
    // least every BYTES_REPORT_STEP bytes, and for the rest of a file before its
    // entryAdded(), so a large file shows progress as it goes.
    void bytesProcessed(qint64 bytes);

public slots:
    // May be called from any thread. The entry in progress is finished first;
    // no further entry is added by this object afterwards.
    void abortCompression();

public:
    static constexpr qint64 BYTES_REPORT_STEP = 1024 * 1024;

private:
    friend class ZipPrivate;
    // Called by the writer on the packing thread.
    void countProcessedBytes(qint64 bytes);
    void flushProcessedBytes();

    qint64 pending_bytes_ = 0;

    std::unique_ptr<ZipPrivate> d;
    std::atomic<bool> is_aborted_{false};
};

}  // namespace tarnvale::zip

Q_DECLARE_OPERATORS_FOR_FLAGS(tarnvale::zip::Zip::CompressionOptions)
