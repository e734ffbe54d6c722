/*
 * Does all of Zip's writing. addDirectory walks a folder tree and calls createEntry for each file
 * and for each folder without files of its own. createEntry writes the local header, an optional
 * encryption header, the data and an optional data descriptor, then keeps a record in headers.
 * Small files are packed whole by packSmallFile; larger ones are streamed by writeEntryData, and
 * their header is patched by seeking back. closeArchive turns the records into the central
 * directory and end records and then resets, so createArchive must come first.
 */
#include "zip/ZipPrivate.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>
#include <algorithm>
#include <utility>

#include "zip/ZipLogging.h"

namespace tarnvale::zip {

namespace {

constexpr quint32 LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr quint32 CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr quint32 END_SIGNATURE = 0x06054b50;
constexpr quint32 ZIP64_END_SIGNATURE = 0x06064b50;
constexpr quint32 ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr quint32 DATA_DESCRIPTOR_SIGNATURE = 0x08074b50;

constexpr int LOCAL_HEADER_SIZE = 30;
constexpr int CENTRAL_HEADER_SIZE = 46;
constexpr int END_RECORD_SIZE = 22;
constexpr int ZIP64_END_RECORD_SIZE = 56;
constexpr int ZIP64_LOCATOR_SIZE = 20;
// These encryption header bytes precede an encrypted entry's data and are counted in its
// compressed size.
constexpr int ENCRYPTION_HEADER_SIZE = 12;

// Version needed to extract, as major times ten plus minor: 2.0 for plain entries, 4.5 once zip64
// fields are involved.
constexpr quint16 VERSION_DEFAULT = 20;
constexpr quint16 VERSION_ZIP64 = 45;
// Entries with UTF-8 names claim a VFAT host and format version 6.3: unzip
// converts names from FAT hosts from the DOS code page even when flag bit 11
// marks them as UTF-8, which garbles them.
constexpr quint16 MADE_BY_UTF8 = (14 << 8) | 63;
constexpr quint16 ZIP64_EXTRA_ID = 0x0001;

// Flag bits: bit 0 marks encryption, bit 3 a data descriptor after the data, bit 11 a UTF-8 name.
constexpr quint16 FLAG_ENCRYPTED = 0x0001;
constexpr quint16 FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr quint16 FLAG_UTF8 = 0x0800;

// A 32-bit field holding this value points the reader at the zip64 records,
// so the value itself can only be written there.
constexpr quint64 MAX32 = 0xFFFFFFFFu;
// Limit of the 16-bit fields: longer names are refused, the archive comment is cut to it, and more
// entries need zip64 records.
constexpr quint64 MAX16 = 0xFFFFu;

// Smallest file that is worth deflating.
constexpr qint64 MIN_DEFLATE_SIZE = 60;
// Largest file packed in memory: deflate's worst case for it still fits the
// output buffer.
constexpr qint64 SMALL_FILE_LIMIT = ZipPrivate::BUFFER_SIZE - 4096;

// zlib settings for raw deflate streams.
constexpr int WINDOW_BITS = -MAX_WBITS;
constexpr int MEMORY_LEVEL = 8;
// The size bound used for the local header assumes at least this much memory.
static_assert(MEMORY_LEVEL >= 8);

inline void put16(char* p, quint16 v) {
    qToLittleEndian(v, p);
}
inline void put32(char* p, quint32 v) {
    qToLittleEndian(v, p);
}
inline void put64(char* p, quint64 v) {
    qToLittleEndian(v, p);
}

// A value of 5 GiB, or exactly MAX32, becomes MAX32, and the real value goes into a zip64 field.
inline quint32 clamp32(quint64 v) {
    return v >= MAX32 ? quint32(MAX32) : quint32(v);
}

// Chooses Latin-1 or UTF-8 for a name; pure ASCII is the same in both, and flag bit 11 stays
// clear.
bool isAscii(const QString& s) {
    for (QChar c : s) {
        if (c.unicode() >= 0x80) return false;
    }
    return true;
}

// MS-DOS time and date of a modification time; times outside the range the
// format can hold are clamped to its ends.
void toDosTime(const QDateTime& when, quint16* time, quint16* date) {
    // Packs the hour, minute and half-seconds into the time, and the year since 1980, month and
    // day into the date. For example, 14:30:46 gives 14*2048 + 30*32 + 23 = 29655, because odd
    // seconds round down to the two-second step.
    QDate d = when.date();
    QTime t = when.time();
    // Invalid times and years before 1980 become the earliest value the fields can hold.
    if (!when.isValid() || d.year() < 1980) {
        d = QDate(1980, 1, 1);
        t = QTime(0, 0, 0);
    } else if (d.year() > 2107) {
        // The seven-bit year field ends at 1980 + 127, and 58 is the last even second.
        d = QDate(2107, 12, 31);
        t = QTime(23, 59, 58);
    }
    *time = quint16(t.hour() * 2048 + t.minute() * 32 + t.second() / 2);
    *date = quint16((d.year() - 1980) * 512 + d.month() * 32 + d.day());
}

// Returns the lower-cased text after the first dot: "Photo.JPG" gives "jpg", "data.tar.gz" gives
// "tar.gz", and a name without a dot gives an empty string.
QString extensionOf(const QString& fileName) {
    const int dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

}  // namespace

// uBuffer views buffer1 as the unsigned bytes zlib expects; zlib's CRC table drives the encryption
// keys.
ZipPrivate::ZipPrivate(Zip* q)
    : buffer1(new char[BUFFER_SIZE]), buffer2(new char[BUFFER_SIZE]), q(q) {
    uBuffer = reinterpret_cast<unsigned char*>(buffer1.get());
    crcTable = get_crc_table();
}

// After Zip's destructor has closed the archive, closeArchive returns at once, and only the zlib
// stream is left to free.
ZipPrivate::~ZipPrivate() {
    closeArchive();
    releaseStream();
}

bool ZipPrivate::aborted() const {
    // Reads the atomic flag that Zip::abortCompression sets, possibly from another thread.
    return q->is_aborted_.load();
}

bool ZipPrivate::writeAll(const char* data, qint64 len) {
    return len == 0 || device->write(data, len) == len;
}

Zip::ErrorCode ZipPrivate::createArchive(QIODevice* dev) {
    Q_ASSERT(dev);
    // Ownership is taken before opening, so a device that cannot be opened is deleted by the reset
    // below; a device that is already open is used as it is.
    device.reset(dev);
    if (!device->isOpen() && !device->open(QIODevice::WriteOnly)) {
        qCDebug(lcTarnvaleZip) << "Unable to open device for writing.";
        device.reset();
        return Zip::OpenFailed;
    }
    headers = std::make_unique<QMap<QString, ZipEntryP>>();
    return Zip::Ok;
}

// Picks the zlib level, where 0 means store. Files under 60 bytes are always stored, and AutoCPU
// uses 5. AutoMIME and AutoFull both go by extension: listed compressed formats are stored,
// executables and packages get 2, and everything else gets 9. So a 1000-byte "notes.txt" gets 9
// and "photo.jpg" gets 0.
int ZipPrivate::effectiveLevel(const QString& fileName, qint64 size, Zip::CompressionLevel level) {
    if (size < MIN_DEFLATE_SIZE) return 0;
    switch (level) {
        case Zip::AutoCPU:
            return 5;
        case Zip::AutoMIME:
        case Zip::AutoFull: {
            static const QStringList stored = {
                QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                QStringLiteral("mp3"), QStringLiteral("ogg"), QStringLiteral("ogm"),
                QStringLiteral("avi"), QStringLiteral("mov"), QStringLiteral("rm"),
                QStringLiteral("ra"),  QStringLiteral("zip"), QStringLiteral("rar"),
                QStringLiteral("bz2"), QStringLiteral("gz"),  QStringLiteral("7z"),
                QStringLiteral("z"),   QStringLiteral("jar")};
            static const QStringList fast = {QStringLiteral("exe"), QStringLiteral("bin"),
                                             QStringLiteral("rpm"), QStringLiteral("deb")};
            const QString ext = extensionOf(fileName);
            if (stored.contains(ext)) return 0;
            if (fast.contains(ext)) return 2;
            return 9;
        }
        default:
            return std::clamp(int(level), 0, 9);
    }
}

Zip::ErrorCode ZipPrivate::addDirectory(const QString& path, const QString& root,
                                        Zip::CompressionOptions options,
                                        Zip::CompressionLevel level) {
    if (!device) return Zip::NoOpenArchive;

    const QFileInfo info(path);
    if (!info.exists() || !info.isDir()) return Zip::FileNotFound;

    QString prefix = root.trimmed();
    if (prefix != QLatin1String("/")) {
        while (prefix.endsWith(QLatin1Char('/')) || prefix.endsWith(QLatin1Char('\\')))
            prefix.chop(1);
    }
    if (!prefix.isEmpty() && prefix != QLatin1String("/")) prefix += QLatin1Char('/');

    // A cleaned absolute path, so that "folder/", "." or "a/../folder" name the
    // folder by its real name.
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    // AbsolutePaths puts the parent path first: for /data/pics the prefix becomes "/data/" and
    // then "/data/pics/". createEntry strips the leading slash.
    if ((options & Zip::AbsolutePaths) && !(options & Zip::IgnorePaths)) {
        const QString parent = QFileInfo(absolute).absolutePath();
        prefix += parent;
        if (!parent.isEmpty() && parent != QLatin1String("/")) prefix += QLatin1Char('/');
    }
    if (!(options & Zip::IgnorePaths)) prefix += QFileInfo(absolute).fileName() + QLatin1Char('/');

    const QFileInfoList list = QDir(absolute).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);

    Zip::ErrorCode ec = Zip::Ok;
    // Set only by files, so a folder holding just subfolders still gets its own entry below. That
    // entry is named by the prefix, whose trailing slash marks it as a directory.
    bool filesAdded = false;
    for (const QFileInfo& item : list) {
        // The first error or an abort stops the walk; later items are not added.
        if (ec != Zip::Ok || aborted()) break;
        if (item.isDir()) {
            // Subfolders only add their own name, so an absolute parent appears once. With
            // IgnorePaths they add nothing, and all files land at one level.
            const Zip::CompressionOptions subOptions =
                (options & Zip::IgnorePaths) ? Zip::IgnorePaths : Zip::RelativePaths;
            ec = addDirectory(item.absoluteFilePath(), prefix, subOptions, level);
        } else {
            ec = createEntry(item, prefix + item.fileName(), level);
            filesAdded = true;
        }
        // This item's remaining bytes are reported before entryAdded, which is emitted even when
        // the item failed.
        q->flushProcessedBytes();
        emit q->entryAdded();
    }

    // Keep folders without files of their own (empty ones included).
    if (ec == Zip::Ok && !filesAdded && !(options & Zip::IgnorePaths) && !aborted())
        ec = createEntry(QFileInfo(absolute), prefix, level);

    return ec;
}

Zip::ErrorCode ZipPrivate::createEntry(const QFileInfo& file, const QString& entryName,
                                       Zip::CompressionLevel level) {
    if (!device) return Zip::NoOpenArchive;

    const bool dirEntry = file.isDir();

    // Absolute names are not allowed in an archive; readers strip or refuse them.
    QString name = entryName;
    while (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
    const bool asciiName = isAscii(name);
    const QByteArray nameBytes = asciiName ? name.toLatin1() : name.toUtf8();
    // A name that is empty after stripping slashes, or too long for the 16-bit length field,
    // cannot be written.
    if (nameBytes.isEmpty() || nameBytes.size() > qsizetype(MAX16)) {
        qCDebug(lcTarnvaleZip) << "Unusable entry name" << entryName;
        return Zip::WriteFailed;
    }

    QFile input;
    qint64 size = 0;
    if (!dirEntry) {
        input.setFileName(file.absoluteFilePath());
        // Opened unbuffered, because reads go straight into buffer1 in large blocks.
        if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            qCDebug(lcTarnvaleZip) << QStringLiteral("An error occurred while opening %1")
                                          .arg(file.absoluteFilePath());
            return Zip::OpenFailed;
        }
        // The size at opening bounds both the header's size fields and how far the file is read.
        size = input.size();
    }

    const int actualLevel = dirEntry ? 0 : effectiveLevel(file.fileName(), size, level);
    // PNG data uses the Z_RLE strategy when an explicit level deflates it.
    const bool png = extensionOf(file.fileName()) == QLatin1String("png");
    // Kept in a member because writeEntryData reads it too; folder entries are never encrypted.
    encrypting_ = !password.isEmpty() && !dirEntry;
    const quint64 encryptionOverhead = encrypting_ ? ENCRYPTION_HEADER_SIZE : 0;

    ZipEntryP h;
    h.compMethod = actualLevel == 0 ? 0 : 8;
    // An encrypted entry carries a data descriptor, so its check byte comes from the time rather
    // than from the CRC, which is unknown until the data has been read.
    h.gpFlag = encrypting_ ? (FLAG_ENCRYPTED | FLAG_DATA_DESCRIPTOR) : 0;
    if (!asciiName) {
        h.gpFlag |= FLAG_UTF8;
        h.versionMadeBy = MADE_BY_UTF8;
    }
    toDosTime(file.lastModified(), &h.modTime, &h.modDate);
    // Needed to patch this header and for the central directory.
    h.lhOffset = quint64(device->pos());

    // A small file is packed in memory first, so its header is written once
    // with the final CRC and sizes; a larger one is streamed and its header
    // patched afterwards. Both give the same bytes.
    const bool inMemory = !dirEntry && size <= SMALL_FILE_LIMIT;
    const char* packed = nullptr;
    qint64 packedSize = 0;
    if (inMemory) {
        const Zip::ErrorCode ec = packSmallFile(input, size, actualLevel, png,
                                                file.absoluteFilePath(), &h, &packed, &packedSize);
        if (ec != Zip::Ok) return ec;
        h.szComp = quint64(packedSize) + encryptionOverhead;
    }

    // The local header is written before the data, so it must be able to hold
    // the largest compressed size the data can reach: deflate can make
    // incompressible data slightly larger (never more than this bound), and
    // the file is read no further than the size it has now.
    quint64 sizeBound = quint64(size) + encryptionOverhead;
    // For 1,000,000 bytes the bound is 1,000,000 + 244 + 61 + 0 + 1024 = 1,001,329.
    if (h.compMethod == 8)
        sizeBound = quint64(size) + (quint64(size) >> 12) + (quint64(size) >> 14) +
                    (quint64(size) >> 25) + 1024 + encryptionOverhead;
    // A deflated file of 4,294,000,000 bytes has a bound of 4,295,048,339, so it reserves the
    // zip64 field even though the file itself fits in 32 bits.
    h.zip64Local = quint64(size) >= MAX32 || sizeBound >= MAX32;
    // An offset at or past 4 GiB goes into the central header's zip64 field, which also needs
    // version 4.5.
    h.versionNeeded = (h.zip64Local || h.lhOffset >= MAX32) ? VERSION_ZIP64 : VERSION_DEFAULT;

    const quint16 extraLen = h.zip64Local ? 20 : 0;
    char lh[LOCAL_HEADER_SIZE];
    put32(lh, LOCAL_HEADER_SIGNATURE);
    put16(lh + 4, h.versionNeeded);
    put16(lh + 6, h.gpFlag);
    put16(lh + 8, h.compMethod);
    put16(lh + 10, h.modTime);
    put16(lh + 12, h.modDate);
    put32(lh + 14, h.crc);  // for a streamed file patched after the data, as are the sizes
    put32(lh + 18, h.zip64Local ? quint32(MAX32) : quint32(h.szComp));
    // For a streamed file this first holds the opening size; the patch below writes what was
    // actually read.
    put32(lh + 22, h.zip64Local ? quint32(MAX32) : quint32(inMemory ? h.szUncomp : size));
    put16(lh + 26, quint16(nameBytes.size()));
    put16(lh + 28, extraLen);
    if (!writeAll(lh, LOCAL_HEADER_SIZE) || !writeAll(nameBytes.constData(), nameBytes.size()))
        return Zip::WriteFailed;
    if (h.zip64Local) {
        char extra[20];
        put16(extra, ZIP64_EXTRA_ID);
        put16(extra + 2, 16);
        put64(extra + 4, quint64(size));
        put64(extra + 12, 0);  // compressed size, patched
        if (!writeAll(extra, sizeof(extra))) return Zip::WriteFailed;
    }

    if (encrypting_) {
        // Ten random bytes, themselves passed once through the key stream,
        // then the DOS time, which unzip uses as the check value for entries
        // with a data descriptor.
        char eh[ENCRYPTION_HEADER_SIZE];
        initKeys();
        for (int i = 0; i < 10; ++i) {
            const unsigned char r = QRandomGenerator::system()->generate() >> 7 & 0xff;
            const unsigned char t = decryptByte();
            updateKeys(r);
            eh[i] = char(t ^ r);
        }
        eh[10] = char(h.modTime & 0xff);
        eh[11] = char(h.modTime >> 8);
        // The header is encrypted again from fresh keys, and the key state it leaves carries on
        // into the data, so the keys must not be reset until the entry is done.
        initKeys();
        encrypt(eh, ENCRYPTION_HEADER_SIZE);
        if (!writeAll(eh, ENCRYPTION_HEADER_SIZE)) return Zip::WriteFailed;
    }

    if (inMemory) {
        // packed points into buffer1 or buffer2, which are owned here, so it is encrypted in
        // place.
        if (encrypting_) encrypt(const_cast<char*>(packed), packedSize);
        if (!writeAll(packed, packedSize)) {
            qCDebug(lcTarnvaleZip)
                << QStringLiteral("Error while writing %1").arg(file.absoluteFilePath());
            return Zip::WriteFailed;
        }
    } else if (!dirEntry) {
        quint32 crc = 0;
        quint64 compSize = 0;
        quint64 uncompSize = 0;
        const Zip::ErrorCode ec = writeEntryData(
            input, size, actualLevel, png, file.absoluteFilePath(), &crc, &compSize, &uncompSize);
        if (ec != Zip::Ok) return ec;
        compSize += encryptionOverhead;
        if (!h.zip64Local && (compSize >= MAX32 || uncompSize >= MAX32)) {
            // Cannot happen: the file is never read past its opening size.
            qCDebug(lcTarnvaleZip) << "Entry outgrew its header" << entryName;
            return Zip::WriteFailed;
        }
        h.crc = crc;
        h.szComp = compSize;
        h.szUncomp = uncompSize;

        // Patch the CRC and the sizes of the bytes actually written.
        const qint64 end = device->pos();
        // Offset 14 holds the CRC, followed by the compressed and uncompressed sizes, so all 12
        // bytes go in one write; a device that cannot seek fails here.
        if (!device->seek(qint64(h.lhOffset) + 14)) return Zip::SeekFailed;
        char patch[16];
        put32(patch, h.crc);
        put32(patch + 4, h.zip64Local ? quint32(MAX32) : quint32(h.szComp));
        put32(patch + 8, h.zip64Local ? quint32(MAX32) : quint32(h.szUncomp));
        if (!writeAll(patch, 12)) return Zip::WriteFailed;
        if (h.zip64Local) {
            // The extra 4 bytes skip the extra field's ID and length and land on the two 64-bit
            // sizes.
            if (!device->seek(qint64(h.lhOffset) + LOCAL_HEADER_SIZE + nameBytes.size() + 4))
                return Zip::SeekFailed;
            put64(patch, h.szUncomp);
            put64(patch + 8, h.szComp);
            if (!writeAll(patch, 16)) return Zip::WriteFailed;
        }
        if (!device->seek(end)) return Zip::SeekFailed;
    }

    if (encrypting_) {
        // Signature, CRC and two sizes: 16 bytes, or 24 with 64-bit sizes when the local header
        // has a zip64 field.
        char dd[24];
        put32(dd, DATA_DESCRIPTOR_SIGNATURE);
        put32(dd + 4, h.crc);
        int len = 16;
        if (h.zip64Local) {
            put64(dd + 8, h.szComp);
            put64(dd + 16, h.szUncomp);
            len = 24;
        } else {
            put32(dd + 8, quint32(h.szComp));
            put32(dd + 12, quint32(h.szUncomp));
        }
        if (!writeAll(dd, len)) return Zip::WriteFailed;
    }

    // Keyed by name, so a later entry with the same name replaces this record, and the central
    // directory comes out in name order.
    headers->insert(name, h);
    return Zip::Ok;
}

// Reads the whole file into buffer1 and takes its CRC. Stored data is returned in place; otherwise
// one deflate call writes into buffer2. The returned pointer is only valid until the next entry
// reuses the buffers.
Zip::ErrorCode ZipPrivate::packSmallFile(QIODevice& file, qint64 size, int level, bool png,
                                         const QString& path, ZipEntryP* h, const char** data,
                                         qint64* dataSize) {
    qint64 got = 0;
    while (got < size) {
        const qint64 n = file.read(buffer1.get() + got, size - got);
        if (n < 0) {
            qCDebug(lcTarnvaleZip) << QStringLiteral("Error while reading %1").arg(path);
            return Zip::ReadFailed;
        }
        // A file that shrank since opening ends early, and szUncomp records only what was read.
        if (n == 0) break;  // the file shrank
        got += n;
        q->countProcessedBytes(n);
    }
    h->szUncomp = quint64(got);
    h->crc = quint32(crc32(crc32(0, nullptr, 0), uBuffer, uInt(got)));

    if (level == 0) {
        *data = buffer1.get();
        *dataSize = got;
        return Zip::Ok;
    }

    z_stream* zs = deflateStream(level, png ? Z_RLE : Z_DEFAULT_STRATEGY);
    if (!zs) return Zip::ZlibError;
    zs->next_in = uBuffer;
    zs->avail_in = uInt(got);
    zs->next_out = reinterpret_cast<Bytef*>(buffer2.get());
    zs->avail_out = BUFFER_SIZE;
    // The output buffer holds deflate's worst case for this input size.
    if (deflate(zs, Z_FINISH) != Z_STREAM_END) {
        qCDebug(lcTarnvaleZip) << "zlib error while deflating" << path;
        return Zip::ZlibError;
    }
    *data = buffer2.get();
    *dataSize = BUFFER_SIZE - qint64(zs->avail_out);
    return Zip::Ok;
}

// Reuses stream_ through deflateReset when the level and strategy match; otherwise it frees the
// stream and sets up a raw deflate stream. On failure it returns null and keeps no stream.
z_stream* ZipPrivate::deflateStream(int level, int strategy) {
    if (stream_ && streamLevel_ == level && streamStrategy_ == strategy) {
        if (deflateReset(stream_.get()) == Z_OK) return stream_.get();
    }
    releaseStream();
    auto zs = std::make_unique<z_stream>();
    *zs = z_stream{};
    if (deflateInit2(zs.get(), level, Z_DEFLATED, WINDOW_BITS, MEMORY_LEVEL, strategy) != Z_OK) {
        qCDebug(lcTarnvaleZip) << "Could not initialize zlib for compression";
        return nullptr;
    }
    stream_ = std::move(zs);
    streamLevel_ = level;
    streamStrategy_ = strategy;
    return stream_.get();
}

void ZipPrivate::releaseStream() {
    // deflateEnd frees zlib's internal state before the z_stream itself is released.
    if (stream_) deflateEnd(stream_.get());
    stream_.reset();
}

Zip::ErrorCode ZipPrivate::writeEntryData(QIODevice& file, qint64 size, int level, bool png,
                                          const QString& path, quint32* crc, quint64* compSize,
                                          quint64* uncompSize) {
    const bool deflating = level > 0;
    z_stream* zs = nullptr;
    if (deflating) {
        zs = deflateStream(level, png ? Z_RLE : Z_DEFAULT_STRATEGY);
        if (!zs) return Zip::ZlibError;
    }

    uLong runningCrc = crc32(0, nullptr, 0);
    quint64 written = 0;
    quint64 readTotal = 0;
    qint64 remaining = size;
    for (;;) {
        // Never read past the size the file had when it was opened: a file
        // that grows meanwhile is cut there, one that shrinks ends early.
        const qint64 want = std::min<qint64>(remaining, BUFFER_SIZE);
        const qint64 got = want > 0 ? file.read(buffer1.get(), want) : 0;
        if (got < 0) {
            qCDebug(lcTarnvaleZip) << QStringLiteral("Error while reading %1").arg(path);
            return Zip::ReadFailed;
        }
        remaining -= got;
        readTotal += quint64(got);
        q->countProcessedBytes(got);
        // A file of 2.5 buffers is read in three rounds, and the third is marked last when
        // remaining reaches 0; a read returning 0 ends a shrunken file early.
        const bool last = got == 0 || remaining == 0;
        runningCrc = crc32(runningCrc, uBuffer, uInt(got));

        if (!deflating) {
            if (got > 0) {
                if (encrypting_) encrypt(buffer1.get(), got);
                if (!writeAll(buffer1.get(), got)) {
                    qCDebug(lcTarnvaleZip) << QStringLiteral("Error while writing %1").arg(path);
                    return Zip::WriteFailed;
                }
                written += quint64(got);
            }
        } else {
            zs->next_in = uBuffer;
            zs->avail_in = uInt(got);
            // Z_FINISH is passed only with the last input, so deflate may hold data back across
            // chunks.
            const int flush = last ? Z_FINISH : Z_NO_FLUSH;
            int rc = Z_OK;
            // Drains the output: a full buffer means more may be pending, and on the last chunk
            // the loop runs until Z_STREAM_END.
            do {
                zs->next_out = reinterpret_cast<Bytef*>(buffer2.get());
                zs->avail_out = BUFFER_SIZE;
                rc = deflate(zs, flush);
                if (rc == Z_STREAM_ERROR) {
                    qCDebug(lcTarnvaleZip) << "zlib error while deflating" << path;
                    return Zip::ZlibError;
                }
                const qint64 produced = BUFFER_SIZE - qint64(zs->avail_out);
                if (produced > 0) {
                    // Encryption runs over the compressed bytes in output order and continues the
                    // key state from the header.
                    if (encrypting_) encrypt(buffer2.get(), produced);
                    if (!writeAll(buffer2.get(), produced)) {
                        qCDebug(lcTarnvaleZip)
                            << QStringLiteral("Error while writing %1").arg(path);
                        return Zip::WriteFailed;
                    }
                    written += quint64(produced);
                }
            } while (zs->avail_out == 0 || (last && rc != Z_STREAM_END));
        }
        if (last) break;
    }

    *crc = quint32(runningCrc);
    *compSize = written;
    *uncompSize = readTotal;
    return Zip::Ok;
}

Zip::ErrorCode ZipPrivate::closeArchive() {
    // Without an archive there is nothing to write, so a second call returns Ok.
    if (!device) return Zip::Ok;

    Zip::ErrorCode ec = Zip::Ok;
    const quint64 cdOffset = quint64(device->pos());
    quint64 cdSize = 0;

    for (auto it = headers->constBegin(); it != headers->constEnd() && ec == Zip::Ok; ++it) {
        const ZipEntryP& h = it.value();
        const QString& name = it.key();
        const QByteArray nameBytes = isAscii(name) ? name.toLatin1() : name.toUtf8();

        // The zip64 extra field holds, in this order, exactly the values that
        // do not fit their 32-bit fields.
        const bool bigUncomp = h.szUncomp >= MAX32;
        const bool bigComp = h.szComp >= MAX32;
        const bool bigOffset = h.lhOffset >= MAX32;
        // Only overflowing fields get a slot: an entry at a 5 GiB offset with small sizes gets 8
        // data bytes and an extraLen of 12.
        const int extraData = (bigUncomp ? 8 : 0) + (bigComp ? 8 : 0) + (bigOffset ? 8 : 0);
        const int extraLen = extraData > 0 ? 4 + extraData : 0;

        // Room for the fixed header plus the largest extra field, 4 + 3 * 8 bytes.
        char ch[CENTRAL_HEADER_SIZE + 28];
        put32(ch, CENTRAL_HEADER_SIGNATURE);
        put16(ch + 4, h.versionMadeBy);
        put16(ch + 6, h.versionNeeded);
        put16(ch + 8, h.gpFlag);
        put16(ch + 10, h.compMethod);
        put16(ch + 12, h.modTime);
        put16(ch + 14, h.modDate);
        put32(ch + 16, h.crc);
        put32(ch + 20, clamp32(h.szComp));
        put32(ch + 24, clamp32(h.szUncomp));
        put16(ch + 28, quint16(nameBytes.size()));
        put16(ch + 30, quint16(extraLen));
        put16(ch + 32, 0);  // comment length
        put16(ch + 34, 0);  // disk number start
        put16(ch + 36, 0);  // internal attributes
        put32(ch + 38, 0);  // external attributes
        put32(ch + 42, clamp32(h.lhOffset));
        char* extra = ch + CENTRAL_HEADER_SIZE;
        if (extraLen > 0) {
            put16(extra, ZIP64_EXTRA_ID);
            put16(extra + 2, quint16(extraData));
            char* p = extra + 4;
            for (const auto& [big, value] :
                 {std::pair{bigUncomp, h.szUncomp}, {bigComp, h.szComp}, {bigOffset, h.lhOffset}}) {
                if (!big) continue;
                put64(p, value);
                p += 8;
            }
        }
        if (!writeAll(ch, CENTRAL_HEADER_SIZE) ||
            !writeAll(nameBytes.constData(), nameBytes.size()) || !writeAll(extra, extraLen))
            ec = Zip::WriteFailed;
        cdSize += quint64(CENTRAL_HEADER_SIZE + nameBytes.size() + extraLen);
    }

    const quint64 count = quint64(headers->size());
    QByteArray commentBytes = comment.toUtf8();
    // The comment length field is 16 bits, so longer comments are cut to 65535 bytes.
    if (commentBytes.size() > qsizetype(MAX16)) commentBytes.truncate(qsizetype(MAX16));

    // The zip64 end record and locator are written only when needed, for example with 70,000
    // entries or a central directory past 4 GiB.
    if (ec == Zip::Ok && (count > MAX16 || cdSize >= MAX32 || cdOffset >= MAX32)) {
        const quint64 zip64EndOffset = quint64(device->pos());
        char z[ZIP64_END_RECORD_SIZE + ZIP64_LOCATOR_SIZE];
        put32(z, ZIP64_END_SIGNATURE);
        // Counts the record minus its signature and this field: 56 - 12 = 44.
        put64(z + 4, ZIP64_END_RECORD_SIZE - 12);  // size of the rest of the record
        put16(z + 12, VERSION_ZIP64);              // version made by
        put16(z + 14, VERSION_ZIP64);              // version needed to extract
        put32(z + 16, 0);                          // number of this disk
        put32(z + 20, 0);                          // disk where the central directory starts
        put64(z + 24, count);
        put64(z + 32, count);
        put64(z + 40, cdSize);
        put64(z + 48, cdOffset);
        char* l = z + ZIP64_END_RECORD_SIZE;
        put32(l, ZIP64_LOCATOR_SIGNATURE);
        put32(l + 4, 0);  // disk holding the zip64 end record
        put64(l + 8, zip64EndOffset);
        put32(l + 16, 1);  // total number of disks
        if (!writeAll(z, sizeof(z))) ec = Zip::WriteFailed;
    }

    if (ec == Zip::Ok) {
        char e[END_RECORD_SIZE];
        put32(e, END_SIGNATURE);
        put16(e + 4, 0);
        put16(e + 6, 0);
        // Overflowing counts and sizes are clamped to their markers, which sends readers to the
        // zip64 record.
        put16(e + 8, quint16(std::min(count, MAX16)));
        put16(e + 10, quint16(std::min(count, MAX16)));
        put32(e + 12, clamp32(cdSize));
        put32(e + 16, clamp32(cdOffset));
        put16(e + 20, quint16(commentBytes.size()));
        if (!writeAll(e, END_RECORD_SIZE) ||
            !writeAll(commentBytes.constData(), commentBytes.size()))
            ec = Zip::WriteFailed;
    }

    // Runs whatever the result, so the device is closed and released even after a failed write and
    // the archive cannot be continued.
    reset();
    return ec;
}

// Clearing the device makes isOpen() false, and setArchiveComment is ignored until the next
// createArchive.
void ZipPrivate::reset() {
    comment.clear();
    headers.reset();
    if (device) {
        device->close();
        device.reset();
    }
}

// Starts the three keys from fixed values and mixes in each password byte as UTF-8. It is called
// before the random header bytes and again before the header is encrypted.
void ZipPrivate::initKeys() {
    keys_[0] = 305419896;
    keys_[1] = 591751049;
    keys_[2] = 878082192;
    for (char c : password_bytes_ = password.toUtf8()) updateKeys(static_cast<unsigned char>(c));
}

// Keys 0 and 2 take a CRC-32 table step and key 1 a multiply-and-add step; each byte fed in
// changes all three.
void ZipPrivate::updateKeys(unsigned char c) {
    keys_[0] = crcTable[(keys_[0] ^ c) & 0xff] ^ (keys_[0] >> 8);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813 + 1;
    keys_[2] = crcTable[(keys_[2] ^ (keys_[1] >> 24)) & 0xff] ^ (keys_[2] >> 8);
}

// The key-stream byte depends only on the low 16 bits of key 2 and leaves the key state unchanged.
unsigned char ZipPrivate::decryptByte() const {
    const quint32 temp = (keys_[2] & 0xffff) | 2;
    return static_cast<unsigned char>(((temp * (temp ^ 1)) >> 8) & 0xff);
}

// Each byte is XORed with the key-stream byte, and the keys then absorb the plaintext byte, so
// bytes must be encrypted exactly in the order they are written.
void ZipPrivate::encrypt(char* data, qint64 len) {
    for (qint64 i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        const unsigned char t = decryptByte();
        updateKeys(c);
        data[i] = char(t ^ c);
    }
}

}  // namespace tarnvale::zip
