/*
 * Turns a series of images into one endlessly looping GIF89a animation. addFrame stores each frame
 * as ARGB32, and write blends every frame over the matte colour. It then builds one global palette
 * shared by all frames, with index 0 kept for transparent pixels, coarsening the colour steps
 * until the colours fit. Next it writes the header, the palette and the looping extension, and for
 * each frame a graphic control extension, an image descriptor and the indices compressed by
 * lzwEncode, whose codes BitPacker packs into sub-blocks. write returns false when there are no
 * frames or when the file cannot be written.
 */
#include "GifWriter.h"

#include <QFile>
#include <QHash>
#include <QVector>

namespace {

// Pixels whose alpha is below this value keep index 0, the transparent colour; all others are
// blended over the matte.
const int ALPHA_THRESHOLD = 24;

// GIF stores 16-bit values low byte first; for example, 300 is written as 0x2C then 0x01.
void putShort(QByteArray* out, int value) {
    out->append(char(value & 0xff));
    out->append(char((value >> 8) & 0xff));
}

// Collects variable-length LZW codes, least significant bit first, into data sub-blocks.
class BitPacker {
public:
    explicit BitPacker(QByteArray* out) : out_(out) {}

    // Each code goes above the bits already waiting; for example, put(256, 9) on an empty packer
    // emits byte 0x00 and keeps 1 bit with value 1. At most 7 bits wait between calls and codes
    // are at most 12 bits wide, so the 32-bit accumulator holds them.
    void put(int code, int size) {
        acc_ |= quint32(code) << bits_;
        bits_ += size;
        while (bits_ >= 8) {
            pushByte(char(acc_ & 0xff));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }

    // Pads the last partial byte with zero bits, writes the last sub-block, then the zero-length
    // block that ends the image data.
    void finish() {
        if (bits_ > 0) {
            pushByte(char(acc_ & 0xff));
        }
        flushBlock();
        out_->append(char(0));  // block terminator
    }

private:
    // GIF data sub-blocks hold at most 255 bytes, each block preceded by its length, so a full
    // block is written out at once.
    void pushByte(char byte) {
        block_.append(byte);
        if (block_.size() == 255) {
            flushBlock();
        }
    }

    void flushBlock() {
        if (block_.isEmpty()) {
            return;
        }
        out_->append(char(block_.size()));
        out_->append(block_);
        block_.clear();
    }

    QByteArray* out_;
    QByteArray block_;
    quint32 acc_ = 0;
    int bits_ = 0;
};

}  // namespace

GifWriter::GifWriter(const QColor& matte, int delay_centiseconds)
    : matte_(matte), delay_(delay_centiseconds) {}

void GifWriter::addFrame(const QImage& frame) {
    frames_.append(frame.convertToFormat(QImage::Format_ARGB32));
}

// LZW over 8-bit indices: codes 0–255 are the bytes, 256 clears the table, 257 ends the data, and
// new strings get codes from 258 up. current holds the code of the longest string matched so far.
// When extending it by the next byte gives an unknown string, current is written, that string gets
// the next code, and matching restarts from the byte.
void GifWriter::lzwEncode(const QByteArray& indices, QByteArray* out) {
    const int min_code_size = 8;
    const int clear_code = 1 << min_code_size;
    out->append(char(min_code_size));
    BitPacker packer(out);

    QHash<int, int> dictionary;  // (prefix code << 8 | byte) -> code
    int code_size = min_code_size + 1;
    int max_code = clear_code + 1;
    packer.put(clear_code, code_size);

    int current = -1;
    for (char c : indices) {
        const int pixel = quint8(c);
        if (current < 0) {
            current = pixel;
            continue;
        }
        const int key = (current << 8) | pixel;
        const auto found = dictionary.constFind(key);
        if (found != dictionary.constEnd()) {
            current = found.value();
            continue;
        }
        packer.put(current, code_size);
        dictionary.insert(key, ++max_code);
        // Once the newest code needs one more bit than the current width, later codes are written
        // wider; for example, adding code 512 switches from 9 to 10 bits.
        if (max_code >= (1 << code_size)) {
            ++code_size;
        }
        // At 4095, the largest 12-bit code, a clear code is sent in the current width, and the
        // table, the width and the next code all start over.
        if (max_code == 4095) {
            packer.put(clear_code, code_size);
            dictionary.clear();
            code_size = min_code_size + 1;
            max_code = clear_code + 1;
        }
        current = pixel;
    }
    if (current >= 0) {
        packer.put(current, code_size);
    }
    packer.put(clear_code + 1, code_size);  // end of information
    packer.finish();
}

bool GifWriter::write(const QString& path) const {
    if (frames_.isEmpty()) {
        return false;
    }
    const int width = frames_.first().width();
    const int height = frames_.first().height();

    // Blend over the matte and build a palette; coarser steps until it fits in 255 entries.
    QVector<QRgb> palette;
    QList<QByteArray> indexed;
    // Colours are rounded to multiples of step, which starts at 1 and doubles up to 64. A pass
    // stops as soon as a new colour would need a 257th palette entry, and the next pass retries
    // with the coarser step.
    for (int step = 1; step <= 64; step *= 2) {
        palette = {matte_.rgb()};  // index 0: transparent
        QHash<QRgb, int> lookup;
        indexed.clear();
        bool overflow = false;
        for (const QImage& frame : frames_) {
            QByteArray indices(width * height, char(0));
            for (int y = 0; y < height && !overflow; ++y) {
                const QRgb* line = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                for (int x = 0; x < width; ++x) {
                    const QRgb px = line[x];
                    const int a = qAlpha(px);
                    if (a < ALPHA_THRESHOLD) {
                        continue;
                    }
                    // Blends a channel over the matte by alpha, then snaps it to the middle of its
                    // step. For example, channel 200 over 0 at alpha 255 gives (200/64)*64 + 32 =
                    // 224 at step 64, and 200 at step 1.
                    auto blend = [&](int c, int m) {
                        const int v = (c * a + m * (255 - a)) / 255;
                        return qMin(255, (v / step) * step + step / 2);
                    };
                    const QRgb rgb =
                        qRgb(blend(qRed(px), matte_.red()), blend(qGreen(px), matte_.green()),
                             blend(qBlue(px), matte_.blue()));
                    int index = lookup.value(rgb, -1);
                    if (index < 0) {
                        if (palette.size() >= 256) {
                            overflow = true;
                            break;
                        }
                        index = palette.size();
                        palette.append(rgb);
                        lookup.insert(rgb, index);
                    }
                    indices[y * width + x] = char(index);
                }
            }
            if (overflow) {
                break;
            }
            indexed.append(indices);
        }
        if (!overflow) {
            break;
        }
    }
    // The header always announces 256 entries, so unused slots are filled with black.
    while (palette.size() < 256) {
        palette.append(qRgb(0, 0, 0));
    }

    QByteArray out("GIF89a");
    putShort(&out, width);
    putShort(&out, height);
    out.append(char(0xF7));  // global colour table of 256 entries
    out.append(char(0));     // background colour index
    out.append(char(0));     // pixel aspect ratio
    for (QRgb c : palette) {
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    // Loop forever.
    out.append(
        "\x21\xFF\x0B"
        "NETSCAPE2.0"
        "\x03\x01",
        16);
    // A loop count of 0 means repeat forever; the zero byte after it ends the extension.
    putShort(&out, 0);
    out.append(char(0));

    for (const QByteArray& indices : indexed) {
        out.append("\x21\xF9\x04", 3);
        out.append(char((2 << 2) | 1));  // restore to background, transparent colour set
        putShort(&out, delay_);
        out.append(char(0));  // transparent index
        out.append(char(0));
        // Each frame is placed at 0,0 with the full width and height. The zero flag byte means no
        // local colour table and no interlacing, so the global palette applies.
        out.append(char(0x2C));
        putShort(&out, 0);
        putShort(&out, 0);
        putShort(&out, width);
        putShort(&out, height);
        out.append(char(0));
        lzwEncode(indices, &out);
    }
    // 0x3B is the trailer that ends the GIF file.
    out.append(char(0x3B));

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // Succeeds only when every byte was written.
    return file.write(out) == out.size();
}
