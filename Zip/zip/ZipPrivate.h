#pragma once

#include <zlib.h>

#include <QMap>
#include <QString>
#include <memory>

#include "zip/Zip.h"
#include "zip/ZipEntryP.h"

class QFileInfo;
class QIODevice;

namespace tarnvale::zip {

// The writer's working state: the archive device, the headers of the entries
// written so far (ordered by name) and the two fixed data buffers.
class ZipPrivate {
public:
    static constexpr int BUFFER_SIZE = 262144;

    explicit ZipPrivate(Zip* q);
    ~ZipPrivate();

    ZipPrivate(const ZipPrivate&) = delete;
    ZipPrivate& operator=(const ZipPrivate&) = delete;

    Zip::ErrorCode createArchive(QIODevice* dev);
    Zip::ErrorCode addDirectory(const QString& path, const QString& root,
                                Zip::CompressionOptions options, Zip::CompressionLevel level);
    Zip::ErrorCode createEntry(const QFileInfo& file, const QString& entryName,
                               Zip::CompressionLevel level);
    Zip::ErrorCode closeArchive();
    void reset();

    // The level a file of this name and size is packed with (0 = stored).
    static int effectiveLevel(const QString& fileName, qint64 size, Zip::CompressionLevel level);

    std::unique_ptr<QIODevice> device;
    std::unique_ptr<QMap<QString, ZipEntryP>> headers;
    std::unique_ptr<char[]> buffer1;
    std::unique_ptr<char[]> buffer2;
    unsigned char* uBuffer = nullptr;
    const z_crc_t* crcTable = nullptr;
    QString comment;
    QString password;

private:
    bool aborted() const;
    bool writeAll(const char* data, qint64 len);
    Zip::ErrorCode packSmallFile(QIODevice& file, qint64 size, int level, bool png,
                                 const QString& path, ZipEntryP* h, const char** data,
                                 qint64* dataSize);
    // A deflate stream for this level and strategy, reused between entries.
    z_stream* deflateStream(int level, int strategy);
    void releaseStream();
    Zip::ErrorCode writeEntryData(QIODevice& file, qint64 size, int level, bool png,
                                  const QString& path, quint32* crc, quint64* compSize,
                                  quint64* uncompSize);

    // Traditional PKWARE encryption.
    void initKeys();
    void updateKeys(unsigned char c);
    unsigned char decryptByte() const;
    void encrypt(char* data, qint64 len);

    Zip* q;
    std::unique_ptr<z_stream> stream_;
    int streamLevel_ = -1;
    int streamStrategy_ = -1;
    quint32 keys_[3] = {0, 0, 0};
    bool encrypting_ = false;
    QByteArray password_bytes_;
};

}  // namespace tarnvale::zip
