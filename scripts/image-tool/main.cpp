// Draws the client's image set. Usage: tarnvale-image-tool <resources directory>
// With "--app-icons DIR" it draws the desktop icon set instead (hicolor PNGs and SVG).
// Every file goes to <resources>/<group>/images/<name>, which is also its resource path
// (":/<group>/images/<name>").
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSvgGenerator>
#include <QtMath>
#include <cstdio>
#include <functional>

#include "GifWriter.h"

namespace {

// The palette of the whole set.
const QColor BRAND(30, 111, 184);
// The _LIGHT and _DARK shades serve as the top and bottom stops of vertical gradients and as
// outline colours; the mark, for one, runs from BRAND_LIGHT down to BRAND_DARK.
const QColor BRAND_LIGHT(74, 155, 224);
const QColor BRAND_DARK(20, 74, 128);
const QColor GREEN(31, 173, 96);
const QColor GREEN_DARK(20, 128, 70);
const QColor RED(232, 0, 25);
const QColor RED_DARK(168, 10, 25);
const QColor ORANGE(244, 119, 33);
const QColor ORANGE_DARK(200, 86, 14);
const QColor GREY_TEXT(85, 85, 85);
// PANEL fills the login form and is also the matte of the form's loading GIF, so the spinner's
// blended edges match the panel behind it.
const QColor PANEL(247, 250, 253);

// Set from the first argument before any maker runs; save(), makeSpinner() and writePreview()
// build every path from it. The app-icon mode never sets it and takes its own directory.
QString g_root;
// Counts failed writes. A failure is reported and drawing carries on; main() turns a non-zero
// count into exit status 1.
int g_failures = 0;

// The fill is needed because a new QImage's pixels are uninitialised. The premultiplied format is
// the one QPainter draws into directly.
QImage canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Example: group "labels" and name "message_done.png" give <root>/labels/images/message_done.png.
// The image is converted to straight ARGB32 before it is written as PNG.
void save(const QImage& image, const QString& group, const QString& name) {
    const QString dir = g_root + "/" + group + "/images";
    QDir().mkpath(dir);
    const QString path = dir + "/" + name;
    if (!image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

// Called on each new painter that draws shapes or text; without these hints, edges and glyphs
// would be stair-stepped.
void begin(QPainter* p) {
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);
    p->setRenderHint(QPainter::SmoothPixmapTransform);
}

// The gradient varies along y only, and its stops are in the painter's current coordinates. Inside
// drawMark they are therefore units of the 100-unit box, not pixels.
QLinearGradient vertical(qreal top, qreal bottom, const QColor& a, const QColor& b) {
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    return g;
}

// The size is rounded to whole pixels, so 27 and 29 stay exact. Without hinting, the widths
// measured with QFontMetricsF in makeBanner and paintFormBackground match what drawWordmark draws.
QFont font(qreal pixel_size, bool bold) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(qRound(pixel_size));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// ---- The mark: an upward arrow rising from a wave, on a rounded blue square ----

void drawMark(QPainter* p, const QRectF& r) {
    // Maps r onto a 0..100 box, so all coordinates below are in units. Example: r = (2, 4, 56, 56)
    // gives scale 0.56, and the corner radius 22 becomes about 12.3 px. save/restore hands the
    // caller back its transform, pen and brush.
    p->save();
    p->translate(r.topLeft());
    p->scale(r.width() / 100.0, r.height() / 100.0);
    QPainterPath square;
    // The 3-unit inset keeps the 2-unit outline, half of which falls outside the path, inside the
    // box.
    square.addRoundedRect(QRectF(3, 3, 94, 94), 22, 22);
    p->setPen(QPen(BRAND_DARK, 2));
    p->setBrush(vertical(3, 97, BRAND_LIGHT, BRAND_DARK));
    p->drawPath(square);
    // soft highlight on the upper half
    QPainterPath shine;
    // Covers y 6..50 and fades from alpha 70 to nothing, so the highlight has no lower edge.
    shine.addRoundedRect(QRectF(7, 6, 86, 44), 18, 18);
    p->setPen(Qt::NoPen);
    p->setBrush(vertical(6, 50, QColor(255, 255, 255, 70), QColor(255, 255, 255, 0)));
    p->drawPath(shine);

    // The pen is still NoPen from the shine, so the arrow is filled with no outline. Its tip is at
    // (50, 14), its head spans x 26..74 at y 40, and its shaft spans x 41..59 down to y 64.
    p->setBrush(Qt::white);
    QPainterPath arrow;
    arrow.moveTo(50, 14);
    arrow.lineTo(74, 40);
    arrow.lineTo(59, 40);
    arrow.lineTo(59, 64);
    arrow.lineTo(41, 64);
    arrow.lineTo(41, 40);
    arrow.lineTo(26, 40);
    arrow.closeSubpath();
    p->drawPath(arrow);

    // Two cubic segments through (50, 78): the first bulges up (controls at y 70) and the second
    // down (y 86). The path is open, so the brush is cleared and it is only stroked.
    QPainterPath wave;
    wave.moveTo(16, 78);
    wave.cubicTo(26, 70, 38, 70, 50, 78);
    wave.cubicTo(62, 86, 74, 86, 84, 78);
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->drawPath(wave);
    p->restore();
}

// Draws the first word in bold and the second in regular weight, starting the second at the bold
// advance of the first word plus a space. makeBanner and paintFormBackground measure the same two
// strings with the same fonts to size and centre the result, so a change here must be made there
// too.
void drawWordmark(QPainter* p, const QPointF& baseline_left, qreal size, const QColor& main,
                  const QColor& accent) {
    p->save();
    const QFont bold = font(size, true);
    const QFont light = font(size, false);
    p->setFont(bold);
    p->setPen(main);
    const QString first = QStringLiteral("Tarnvale");
    p->drawText(baseline_left, first);
    const qreal x = baseline_left.x() + QFontMetricsF(bold).horizontalAdvance(first + " ");
    p->setFont(light);
    p->setPen(accent);
    p->drawText(QPointF(x, baseline_left.y()), QStringLiteral("Direct"));
    p->restore();
}

// ---- Status labels (42 x 42) ----

void drawEnvelope(QPainter* p) {
    // Uses the 42 x 42 label coordinates. The body spans x 3..36 and y 9..33, and the badge drawn
    // afterwards overlaps its lower right corner.
    const QRectF body(3, 9, 33, 24);
    p->setPen(QPen(QColor(88, 112, 140), 1.4));
    p->setBrush(vertical(body.top(), body.bottom(), QColor(255, 255, 255), QColor(220, 229, 240)));
    p->drawRoundedRect(body, 3, 3);
    // The flap is a V from just inside the top corners to 14 px below the top centre. The two
    // lighter lines from the bottom corners form the lower folds.
    QPainterPath flap;
    flap.moveTo(body.left() + 1.5, body.top() + 1.5);
    flap.lineTo(body.center().x(), body.top() + 14);
    flap.lineTo(body.right() - 1.5, body.top() + 1.5);
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(QColor(88, 112, 140), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->drawPath(flap);
    p->setPen(QPen(QColor(150, 168, 190), 1.1, Qt::SolidLine, Qt::RoundCap));
    p->drawLine(QPointF(body.left() + 2, body.bottom() - 2),
                QPointF(body.left() + 12, body.top() + 11));
    p->drawLine(QPointF(body.right() - 2, body.bottom() - 2),
                QPointF(body.right() - 12, body.top() + 11));
}

void drawCloud(QPainter* p) {
    // Each circle becomes a path so the pieces can be united. The outline is then stroked once
    // around the whole cloud, not around each overlapping circle.
    auto ellipse = [](const QRectF& r) {
        QPainterPath path;
        path.addEllipse(r);
        return path;
    };
    QPainterPath base;
    base.addRoundedRect(QRectF(10, 22, 22, 11), 4, 4);
    const QPainterPath cloud = ellipse(QRectF(4, 17, 16, 16))
                                   .united(ellipse(QRectF(10, 7, 20, 20)))
                                   .united(ellipse(QRectF(22, 14, 15, 15)))
                                   .united(base);
    p->setPen(QPen(BRAND_DARK, 1.4));
    p->setBrush(vertical(7, 33, BRAND_LIGHT, BRAND));
    p->drawPath(cloud);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(255, 255, 255, 60));
    // The pen was cleared just before, so this highlight is a soft fill with no edge.
    p->drawEllipse(QRectF(13, 9, 12, 8));
}

enum class Badge { Progress, Done, Error };

// The circle at (31.5, 31.5) with r = 9.5 reaches x and y 41 in the 42 px image. Its white 2 px
// ring separates it from the envelope or cloud beneath. The first switch picks only the gradient;
// the second draws the glyph.
void drawBadge(QPainter* p, Badge badge) {
    const QPointF c(31.5, 31.5);
    const qreal r = 9.5;
    QColor top, bottom;
    switch (badge) {
        case Badge::Progress:
            top = BRAND_LIGHT;
            bottom = BRAND_DARK;
            break;
        case Badge::Done:
            top = QColor(70, 200, 130);
            bottom = GREEN_DARK;
            break;
        case Badge::Error:
            top = QColor(250, 80, 80);
            bottom = RED_DARK;
            break;
    }
    p->setPen(QPen(Qt::white, 2));
    p->setBrush(vertical(c.y() - r, c.y() + r, top, bottom));
    p->drawEllipse(c, r, r);
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (badge) {
        case Badge::Progress: {
            // moveTo starts a second subpath, so the shaft and the two-stroke head are one path
            // drawn with one call.
            QPainterPath arrow;
            arrow.moveTo(c + QPointF(0, 5));
            arrow.lineTo(c + QPointF(0, -4.5));
            arrow.moveTo(c + QPointF(-4, -0.5));
            arrow.lineTo(c + QPointF(0, -4.5));
            arrow.lineTo(c + QPointF(4, -0.5));
            p->drawPath(arrow);
            break;
        }
        case Badge::Done: {
            QPainterPath tick;
            tick.moveTo(c + QPointF(-4.5, 0.2));
            tick.lineTo(c + QPointF(-1.3, 3.6));
            tick.lineTo(c + QPointF(4.6, -3.6));
            p->drawPath(tick);
            break;
        }
        case Badge::Error:
            // The exclamation mark: a stroke, then the dot as a fill. The pen is cleared first so
            // the dot gets no outline.
            p->drawLine(c + QPointF(0, -5), c + QPointF(0, 1));
            p->setPen(Qt::NoPen);
            p->setBrush(Qt::white);
            p->drawEllipse(c + QPointF(0, 4.6), 1.5, 1.5);
            break;
    }
}

// Six labels from two bases times three badges; mail picks the envelope, otherwise the cloud.
void makeLabels() {
    struct Label {
        const char* name;
        bool mail;
        Badge badge;
    };
    const Label labels[] = {
        {"message_in-progress.png", true, Badge::Progress},
        {"message_done.png", true, Badge::Done},
        {"message_error.png", true, Badge::Error},
        {"storage_in-progress.png", false, Badge::Progress},
        {"storage_done.png", false, Badge::Done},
        {"storage_error.png", false, Badge::Error},
    };
    for (const Label& label : labels) {
        QImage image = canvas(42, 42);
        QPainter p(&image);
        begin(&p);
        if (label.mail) {
            drawEnvelope(&p);
        } else {
            drawCloud(&p);
        }
        drawBadge(&p, label.badge);
        // The painter is ended before the image is saved, so it is no longer painting on the image
        // when it is read.
        p.end();
        save(image, "labels", label.name);
    }
}

// ---- Row buttons (18 x 18): grey at rest, coloured under the mouse ----

using Glyph = std::function<void(QPainter*, const QColor&)>;

// Writes two files per button, e.g. "play" gives play.png (grey gradient, GREY_TEXT glyph) and
// play_over.png (gradient from the hover colour, white glyph). The circle is inset 0.75 with a
// 16.5 diameter so the 1 px pen stays inside the 18 px image.
void makeButton(const QString& name, const QColor& hover, const Glyph& glyph) {
    for (bool over : {false, true}) {
        QImage image = canvas(18, 18);
        QPainter p(&image);
        begin(&p);
        const QRectF circle(0.75, 0.75, 16.5, 16.5);
        if (over) {
            p.setPen(QPen(hover.darker(135), 1));
            p.setBrush(vertical(0, 18, hover.lighter(125), hover.darker(110)));
        } else {
            p.setPen(QPen(QColor(150, 150, 150), 1));
            p.setBrush(vertical(0, 18, QColor(252, 252, 252), QColor(214, 214, 214)));
        }
        p.drawEllipse(circle);
        glyph(&p, over ? QColor(Qt::white) : GREY_TEXT);
        p.end();
        save(image, "actions", name + (over ? "_over.png" : ".png"));
    }
}

void makeActions() {
    // Glyph coordinates are in the 18 px button, centred on 9. The play triangle is also stroked
    // in its own colour with round joins, which softens its corners.
    makeButton("play", GREEN, [](QPainter* p, const QColor& c) {
        QPainterPath t;
        t.moveTo(6.9, 4.8);
        t.lineTo(13.2, 9);
        t.lineTo(6.9, 13.2);
        t.closeSubpath();
        p->setPen(QPen(c, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->setBrush(c);
        p->drawPath(t);
    });
    makeButton("pause", ORANGE, [](QPainter* p, const QColor& c) {
        p->setPen(Qt::NoPen);
        p->setBrush(c);
        p->drawRoundedRect(QRectF(5.6, 5, 2.6, 8), 0.6, 0.6);
        p->drawRoundedRect(QRectF(9.8, 5, 2.6, 8), 0.6, 0.6);
    });
    makeButton("reload", BRAND, [](QPainter* p, const QColor& c) {
        p->setPen(QPen(c, 1.7, Qt::SolidLine, Qt::FlatCap));
        p->setBrush(Qt::NoBrush);
        const QRectF arc(4.8, 4.8, 8.4, 8.4);
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. The arc
        // starts at 100° and sweeps 280° to 20°, leaving the gap at the upper right where the head
        // sits.
        p->drawArc(arc, 100 * 16, 280 * 16);
        // arrow head at the open end (top, pointing right)
        QPainterPath head;
        head.moveTo(8.3, 2.3);
        head.lineTo(11.6, 4.9);
        head.lineTo(8.3, 7.5);
        head.closeSubpath();
        p->setPen(Qt::NoPen);
        p->setBrush(c);
        p->drawPath(head);
    });
    makeButton("info", BRAND, [](QPainter* p, const QColor& c) {
        p->setPen(Qt::NoPen);
        p->setBrush(c);
        p->drawEllipse(QPointF(9, 5.4), 1.35, 1.35);
        p->drawRoundedRect(QRectF(7.9, 7.7, 2.2, 6), 0.5, 0.5);
    });
    makeButton("cancel", RED, [](QPainter* p, const QColor& c) {
        p->setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
        p->drawLine(QPointF(6.2, 6.2), QPointF(11.8, 11.8));
        p->drawLine(QPointF(11.8, 6.2), QPointF(6.2, 11.8));
    });
}

// ---- Common pieces ----

void makeArrow(const QString& name, bool up) {
    // Chevron: up puts the ends at y 10.5 and the point at 5.5, so it points up; down swaps them.
    QImage image = canvas(16, 16);
    QPainter p(&image);
    begin(&p);
    p.setPen(QPen(BRAND_DARK, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath chevron;
    const qreal y0 = up ? 10.5 : 5.5;
    const qreal y1 = up ? 5.5 : 10.5;
    chevron.moveTo(3.5, y0);
    chevron.lineTo(8, y1);
    chevron.lineTo(12.5, y0);
    p.drawPath(chevron);
    p.end();
    save(image, "common", name);
}

// The back shape has a tab where its top edge steps from y 3.5 to 5 between x 6 and 7.5. The
// lighter front panel is drawn over its lower part with the same 1 px edge pen.
void makeFolder() {
    QImage image = canvas(16, 16);
    QPainter p(&image);
    begin(&p);
    const QColor edge(176, 122, 24);
    QPainterPath back;
    back.moveTo(1.5, 3.5);
    back.lineTo(6, 3.5);
    back.lineTo(7.5, 5);
    back.lineTo(14.5, 5);
    back.lineTo(14.5, 13.5);
    back.lineTo(1.5, 13.5);
    back.closeSubpath();
    p.setPen(QPen(edge, 1));
    p.setBrush(QColor(232, 178, 62));
    p.drawPath(back);
    QPainterPath front;
    front.addRoundedRect(QRectF(1.5, 6.5, 13, 7), 0.8, 0.8);
    p.setBrush(vertical(6.5, 13.5, QColor(255, 222, 130), QColor(245, 190, 70)));
    p.drawPath(front);
    p.end();
    save(image, "common", "folder.png");
}

// Shared by the tile and its painting: the bottom 3 rows are BRAND, with one BRAND_LIGHT row above
// them.
const int BANNER_HEIGHT = 95;

void paintBannerBackground(QPainter* p, int width) {
    p->fillRect(QRect(0, 0, width, BANNER_HEIGHT),
                vertical(0, BANNER_HEIGHT, QColor(255, 255, 255), QColor(215, 232, 248)));
    p->fillRect(QRect(0, BANNER_HEIGHT - 3, width, 3), BRAND);
    p->fillRect(QRect(0, BANNER_HEIGHT - 4, width, 1), BRAND_LIGHT);
}

void makeBanner() {
    // Tiled horizontally by the welcome panel; only vertical shading, so tiles join.
    QImage tile = canvas(32, BANNER_HEIGHT);
    QPainter p(&tile);
    // Only axis-aligned fills, so this painter sets no antialiasing.
    paintBannerBackground(&p, tile.width());
    p.end();
    save(tile, "common", "app_logo_bg.png");

    // Same fonts and strings as drawWordmark at size 27. The wordmark starts at x 70, past the 56
    // px mark drawn at x 2, and "beta" sits 3 px after it. Example: words = 240.4 gives beta_x =
    // ceil(313.4) = 314.
    const qreal words =
        QFontMetricsF(font(27, true)).horizontalAdvance(QStringLiteral("Tarnvale ")) +
        QFontMetricsF(font(27, false)).horizontalAdvance(QStringLiteral("Direct"));
    const int beta_x = qCeil(70 + words + 3);
    QImage logo = canvas(
        beta_x + QFontMetrics(font(11, true)).horizontalAdvance(QStringLiteral("beta")) + 2, 64);
    QPainter q(&logo);
    begin(&q);
    drawMark(&q, QRectF(2, 4, 56, 56));
    drawWordmark(&q, QPointF(70, 43), 27, BRAND_DARK, BRAND);
    q.setFont(font(11, true));
    q.setPen(ORANGE);
    // The baseline is at y 26 against the wordmark's 43, so "beta" sits raised beside the words.
    q.drawText(QPointF(beta_x, 26), QStringLiteral("beta"));
    q.end();
    save(logo, "common", "tarnvalelogo.png");
}

void makeTrayIcon() {
    QImage image = canvas(64, 64);
    QPainter p(&image);
    begin(&p);
    drawMark(&p, QRectF(0, 0, 64, 64));
    p.end();
    save(image, "icons", "tarnvalelogo_icon.png");
}

// The application's desktop icon, as the hicolor theme lays it out:
// DIR/hicolor/NxN/apps/tarnvale-direct.png and DIR/hicolor/scalable/apps/tarnvale-direct.svg.
void makeAppIcons(const QString& dir) {
    // One PNG per size; .arg(size) fills both %2, so dir "out" and size 48 give
    // out/hicolor/48x48/apps.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QImage image = canvas(size, size);
        QPainter p(&image);
        begin(&p);
        drawMark(&p, QRectF(0, 0, size, size));
        p.end();
        const QString sub = QStringLiteral("%1/hicolor/%2x%2/apps").arg(dir).arg(size);
        QDir().mkpath(sub);
        if (!image.convertToFormat(QImage::Format_ARGB32).save(sub + "/tarnvale-direct.png", "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(sub));
            ++g_failures;
        }
    }
    const QString sub = dir + "/hicolor/scalable/apps";
    QDir().mkpath(sub);
    // Size and view box are both 100, so drawMark's 100-unit box maps one to one and the file
    // keeps the mark as vector paths. If the painter cannot start on the generator, a failure is
    // counted and nothing is drawn.
    QSvgGenerator svg;
    svg.setFileName(sub + "/tarnvale-direct.svg");
    svg.setSize(QSize(100, 100));
    svg.setViewBox(QRectF(0, 0, 100, 100));
    svg.setTitle(QStringLiteral("Tarnvale Direct"));
    QPainter p;
    if (!p.begin(&svg)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(sub));
        ++g_failures;
        return;
    }
    begin(&p);
    drawMark(&p, QRectF(0, 0, 100, 100));
    p.end();
}

// Twelve dots around a circle; the bright one walks round, the others trail off.
QImage spinnerFrame(int size, int frame, int frames, const QColor& color) {
    // Draws as many dots as frames (12 from makeSpinner), starting at the top (-π/2) and going
    // clockwise, since y grows downward. age is how many steps dot i trails the bright one.
    // Example: frame 2, i 5 gives age (2 - 5 + 12) % 12 = 9, and alpha max(0.18, 1 - 0.99) = 0.18.
    // Every age from 8 up sits at the 0.18 floor. At size 32 the ring is 11.52 and the newest
    // dot's radius is 3.4, so dots stay within 14.92 of the centre.
    QImage image = canvas(size, size);
    QPainter p(&image);
    begin(&p);
    const QPointF c(size / 2.0, size / 2.0);
    const qreal ring = size * 0.36;
    const qreal dot = size * 0.085;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < frames; ++i) {
        const int age = (frame - i + frames) % frames;  // 0 = newest
        const qreal angle = 2 * M_PI * i / frames - M_PI / 2;
        QColor dot_color = color;
        dot_color.setAlphaF(qMax(0.18, 1.0 - age * 0.11));
        p.setBrush(dot_color);
        const qreal radius = dot * (age == 0 ? 1.25 : (age < 3 ? 1.1 : 1.0));
        p.drawEllipse(c + QPointF(qCos(angle), qSin(angle)) * ring, radius, radius);
    }
    p.end();
    return image;
}

// Twelve frames at 8 centiseconds each make one turn in 0.96 s. The matte goes to GifWriter, which
// blends the dots' soft alpha over it. The error message names only the file, not its folder.
void makeSpinner(const QString& group, const QString& name, int size, const QColor& matte) {
    const int frames = 12;
    GifWriter gif(matte, 8);
    for (int i = 0; i < frames; ++i) {
        gif.addFrame(spinnerFrame(size, i, frames, BRAND));
    }
    const QString dir = g_root + "/" + group + "/images";
    QDir().mkpath(dir);
    if (!gif.write(dir + "/" + name)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
        ++g_failures;
    }
}

// ---- Login form ----

const int FORM_W = 400;
// The header is 112 px tall, with the BRAND rule on its last 3 rows.
const int FORM_H = 440;

void paintFormBackground(QPainter* p, bool with_fields) {
    p->fillRect(QRect(0, 0, FORM_W, FORM_H), PANEL);
    // header with the logo
    p->fillRect(QRect(0, 0, FORM_W, 112),
                vertical(0, 112, QColor(255, 255, 255), QColor(214, 231, 248)));
    p->fillRect(QRect(0, 109, FORM_W, 3), BRAND);
    const qreal words =
        QFontMetricsF(font(29, true)).horizontalAdvance(QStringLiteral("Tarnvale ")) +
        QFontMetricsF(font(29, false)).horizontalAdvance(QStringLiteral("Direct"));
    // Centres mark plus words: the words start 70 px after the mark's left edge, and the mark is
    // 58 px. Example: words = 250 gives left = round(80 / 2) = 40.
    const qreal left = qRound((FORM_W - (70 + words)) / 2);
    drawMark(p, QRectF(left, 26, 58, 58));
    drawWordmark(p, QPointF(left + 70, 66), 29, BRAND_DARK, BRAND);

    if (!with_fields) {
        return;
    }
    // field labels, right-aligned to the edits at x = 135
    p->setFont(font(13, true));
    p->setPen(QColor(60, 72, 88));
    const struct {
        const char* text;
        int top;
        int height;
    } labels[] = {{"E-mail:", 140, 25}, {"Password:", 178, 25}, {"Domain:", 231, 25}};
    for (const auto& label : labels) {
        p->drawText(QRectF(20, label.top, 105, label.height), Qt::AlignRight | Qt::AlignVCenter,
                    QString::fromLatin1(label.text));
    }
    // a thin rule above the sign-up block
    p->fillRect(QRect(30, 368, FORM_W - 60, 1), QColor(205, 216, 230));
    p->setFont(font(12, false));
    p->setPen(QColor(90, 100, 115));
    p->drawText(QRectF(20, 382, 235, 38), Qt::AlignRight | Qt::AlignVCenter,
                QStringLiteral("No account yet?"));
}

// Both backgrounds come from paintFormBackground and differ only in the labels and sign-up text.
// The blocks let each image and painter reuse the same names.
void makeLoginForm() {
    {
        QImage image = canvas(FORM_W, FORM_H);
        QPainter p(&image);
        begin(&p);
        paintFormBackground(&p, true);
        p.end();
        save(image, "loginform", "login_back.png");
    }
    {
        QImage image = canvas(FORM_W, FORM_H);
        QPainter p(&image);
        begin(&p);
        paintFormBackground(&p, false);
        p.end();
        save(image, "loginform", "back_bg_with_logo_only.png");
    }
    {
        // The marker drawn around a faulty field's row, from x = 25.
        QImage image = canvas(350, 40);
        QPainter p(&image);
        begin(&p);
        p.setPen(QPen(QColor(232, 0, 25, 210), 1.5));
        p.setBrush(QColor(232, 0, 25, 26));
        p.drawRoundedRect(QRectF(0.75, 0.75, 348.5, 38.5), 6, 6);
        const QPointF c(329, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(vertical(10, 30, QColor(250, 80, 80), RED_DARK));
        p.drawEllipse(c, 9, 9);
        p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c + QPointF(0, -4.8), c + QPointF(0, 1));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(c + QPointF(0, 4.5), 1.5, 1.5);
        p.end();
        save(image, "loginform", "error_bg.png");
    }
    {
        QImage image = canvas(112, 38);
        QPainter p(&image);
        begin(&p);
        p.setPen(QPen(ORANGE_DARK, 1));
        p.setBrush(vertical(0, 38, ORANGE.lighter(118), ORANGE_DARK));
        p.drawRoundedRect(QRectF(0.5, 0.5, 111, 37), 6, 6);
        p.setFont(font(13, true));
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, 112, 38), Qt::AlignCenter, QStringLiteral("Sign up free"));
        p.end();
        save(image, "loginform", "sign_up.png");
    }
    // PANEL is the form's fill colour, which is what the spinner is shown on.
    makeSpinner("loginform", "loginform_loading_indicator.gif", 51, PANEL);
}

void makeLoginButton() {
    struct Variant {
        const char* name;
        QColor top;
        QColor bottom;
    };
    // The three variants share the outline and the faint top highlight; only the gradient changes,
    // with the pressed one running dark to BRAND.
    const Variant variants[] = {
        {"btn_login_bg.png", BRAND_LIGHT, BRAND_DARK},
        {"login_btn_hover.png", BRAND_LIGHT.lighter(112), BRAND},
        {"login_btn_pressed.png", BRAND_DARK, BRAND},
    };
    for (const Variant& v : variants) {
        QImage image = canvas(140, 40);
        QPainter p(&image);
        begin(&p);
        p.setPen(QPen(BRAND_DARK.darker(115), 1));
        p.setBrush(vertical(0, 40, v.top, v.bottom));
        p.drawRoundedRect(QRectF(0.5, 0.5, 139, 39), 6, 6);
        p.setPen(QPen(QColor(255, 255, 255, 70), 1));
        p.drawLine(QPointF(6, 1.5), QPointF(134, 1.5));
        p.end();
        save(image, "login_btn", v.name);
    }
    {
        QImage image = canvas(14, 18);
        QPainter p(&image);
        begin(&p);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(Qt::NoBrush);
        // The shackle is the upper half of an 8 x 10 ellipse, with short legs at x 3 and 11
        // reaching into the body from y 7.5. The keyhole is painted in BRAND on the white body.
        p.drawArc(QRectF(3, 1, 8, 10), 0, 180 * 16);
        p.drawLine(QPointF(3, 6), QPointF(3, 8));
        p.drawLine(QPointF(11, 6), QPointF(11, 8));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(0.5, 7.5, 13, 10), 1.5, 1.5);
        p.setBrush(BRAND);
        p.drawEllipse(QPointF(7, 11.6), 1.5, 1.5);
        p.drawRect(QRectF(6.4, 12, 1.2, 3.2));
        p.end();
        save(image, "login_btn", "lock.png");
    }
    {
        const QFont f = font(15, true);
        const QString text = QStringLiteral("LOGIN");
        const QFontMetricsF metrics(f);
        // The image is as wide as the text's advance, rounded up, plus 2 px, so the centred word
        // is not clipped.
        QImage image = canvas(qCeil(metrics.horizontalAdvance(text)) + 2, 18);
        QPainter p(&image);
        begin(&p);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, image.width(), image.height()), Qt::AlignCenter, text);
        p.end();
        save(image, "login_btn", "login_text.png");
    }
}

// A contact sheet of every small image at four times its size and at its own size, and the
// large ones at their own size, for looking the set over.
void writePreview(const QString& path) {
    // Reads back the files already written under g_root, so it must run after every maker. The
    // sheet is a fixed 1300 x 1500 and does not grow. Images wider than 64 px are collected on the
    // first pass and laid out at their own size on the second.
    QImage sheet(1300, 1500, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(236, 236, 236));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.setFont(font(10, false));
    p.setPen(Qt::black);
    int x = 10;
    int y = 10;
    int row_height = 0;
    QDir root(g_root);
    QStringList large;
    for (const QString& group : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir dir(g_root + "/" + group + "/images");
        for (const QString& name : dir.entryList(QDir::Files)) {
            const QImage image(dir.filePath(name));
            if (image.width() > 64) {
                large << dir.filePath(name);
                continue;
            }
            // Cell width is the 4x copy, the 1x copy and 30 px of spacing. Example: an 18 px
            // button needs 72 + 18 + 30 = 120, but x advances at least 140. A file that does not
            // load has width 0 and gets a 140 px cell holding only its name.
            const int w = image.width() * 4 + image.width() + 30;
            if (x + w > sheet.width()) {
                x = 10;
                // The next row starts 22 px below the tallest 4x copy, which leaves room for the
                // captions.
                y += row_height + 22;
                row_height = 0;
            }
            p.drawImage(QRect(x, y, image.width() * 4, image.height() * 4), image);
            p.drawImage(x + image.width() * 4 + 8, y, image);
            p.drawText(x, y + image.height() * 4 + 14, name);
            x += qMax(w, 140);
            row_height = qMax(row_height, image.height() * 4);
        }
    }
    x = 10;
    // The large images start 30 px under the last row of small ones.
    y += row_height + 30;
    row_height = 0;
    for (const QString& file : large) {
        const QImage image(file);
        if (x + image.width() > sheet.width()) {
            x = 10;
            y += row_height + 10;
            row_height = 0;
        }
        p.drawImage(x, y, image);
        x += image.width() + 10;
        row_height = qMax(row_height, image.height());
    }
    p.end();
    sheet.save(path);
}

}  // namespace

int main(int argc, char* argv[]) {
    // The application object must exist before fonts are measured or text is painted. Exit codes:
    // 2 for missing arguments, 1 when any write failed, 0 otherwise.
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <resources directory>\n", argv[0]);
        return 2;
    }
    // Without a directory after it, "--app-icons" is not taken as this mode and becomes the
    // resources directory below.
    if (QByteArray(argv[1]) == "--app-icons" && argc > 2) {
        makeAppIcons(QString::fromLocal8Bit(argv[2]));
        return g_failures == 0 ? 0 : 1;
    }
    g_root = QString::fromLocal8Bit(argv[1]);
    makeLabels();
    makeActions();
    makeArrow("up.png", true);
    makeArrow("down.png", false);
    makeFolder();
    makeBanner();
    makeTrayIcon();
    makeSpinner("common", "loading.gif", 32, QColor(239, 239, 239));
    makeLoginForm();
    makeLoginButton();
    // In the normal mode, the second argument is where the preview sheet goes; it is written last
    // because it reads back everything drawn above.
    if (argc > 2) {
        writePreview(QString::fromLocal8Bit(argv[2]));
    }
    return g_failures == 0 ? 0 : 1;
}
