#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QString>

// Writes an endlessly looping animated GIF89a from a list of ARGB frames of one size.
// Pixels whose alpha is below the threshold become transparent; the others are blended
// over the matte colour (the background the animation will be shown on), so the
// anti-aliased edges look right there. Colours are reduced to at most 255 palette entries.
class GifWriter {
public:
    GifWriter(const QColor& matte, int delay_centiseconds);

    void addFrame(const QImage& frame);
    bool write(const QString& path) const;

private:
    static void lzwEncode(const QByteArray& indices, QByteArray* out);

    QColor matte_;
    int delay_;
    QList<QImage> frames_;
};
