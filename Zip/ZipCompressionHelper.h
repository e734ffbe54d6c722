#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <memory>

class QTemporaryDir;

namespace tarnvale::zip {

class Zip;

// Packs one folder into "<folder name>_directory.zip" on a thread of its own,
// reporting progress in percent of the file bytes packed (of the entries added
// when the files hold no bytes at all), so one large file moves the bar too. Every helper writes
// into a private folder of the system's temporary directory, so two folders with the same name
// never share an archive file.
//
// Signals compressingStarted() and compressingFinished() are emitted on the
// packing thread; progressChanged() is emitted on the thread the helper
// belongs to.
class ZipCompressionHelper : public QThread {
    Q_OBJECT

public:
    explicit ZipCompressionHelper(QObject* parent = nullptr);
    // Stops a packing in progress and waits for the thread; a finished archive
    // is kept (stopAndRollBack() removes it).
    ~ZipCompressionHelper() override;

    void startCompression(const QString& target_name);
    // Stops a packing in progress, or removes the finished archive.
    void stopAndRollBack();
    QString getCompressedFileName() const;

    // Whether the last packing failed, and why (read after compressingFinished()).
    bool hasError() const;
    QString getErrorString() const;

    bool compress(const QString& zip_archive_name, const QString& dir, const QString& pwd);
    int getDirectoryEntryCount(const QString& directory);

signals:
    void compressingStarted();
    void compressingFinished();
    void progressChanged(int value);
    void compressionAborted();

public slots:
    void entryAdded();
    void bytesProcessed(qint64 bytes);

protected:
    void run() override;

private:
    void removeArchive();
    void report(const QString& message);

    std::unique_ptr<Zip> zip_;
    std::unique_ptr<QTemporaryDir> temp_dir_;
    QString target_name_;
    QString temp_file_name_;
    std::atomic<int> total_entries_count_{0};
    int added_entries_count_ = 0;
    // File bytes in the tree when it was counted, and packed so far.
    std::atomic<qint64> total_bytes_{0};
    qint64 processed_bytes_ = 0;
    void updateProgress();
    int current_progress_ = 0;
    std::atomic<bool> is_aborted_{false};
    std::atomic<bool> is_finished_{false};
    std::atomic<bool> is_removed_{false};
    std::atomic<bool> has_error_{false};
    QString error_string_;  // written by the packing thread before is_finished_
};

}  // namespace tarnvale::zip
