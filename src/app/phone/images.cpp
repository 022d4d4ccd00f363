/*
 * Draws each picture with QPainter at run time instead of loading image files. Canvas makes a
 * transparent pixmap whose device pixel ratio is Scale, so StatusImage and PageIcon draw in
 * logical coordinates (16 and 24 units) and still come out sharp on dense screens. PageIcon puts a
 * 1x and a 2x version of the same drawing into one QIcon. AppIcon instead paints six physical
 * sizes of a rounded square, with the Handset path scaled into each.
 */
#include "app/phone/images.h"

#include <QPainter>
#include <QPainterPath>

namespace quorel {
namespace {

QPixmap Canvas(int Size, qreal Scale)
{
    // For example, Size 16 at Scale 2.0 gives 32 by 32 physical pixels; the ratio set next makes a
    // painter see 16 by 16. The int conversion truncates, so Scale 1.5 gives 24.
    QPixmap pix(int(Size * Scale), int(Size * Scale));
    pix.setDevicePixelRatio(Scale);
    // A new QPixmap's contents are undefined, so it is cleared to transparent before drawing.
    pix.fill(Qt::transparent);
    return pix;
}

void Handset(QPainter& P, const QRectF& R, const QColor& Colour)
{
    // A receiver lying on its back: two ear pieces joined by a curved grip.
    QPainterPath path;
    // Each point is a fraction of R, so the shape fits any rectangle. For example, R at x 12 with
    // width 76 puts the first point at x 15.8.
    const qreal w = R.width(), h = R.height(), x = R.x(), y = R.y();
    path.moveTo(x + 0.05 * w, y + 0.55 * h);
    path.cubicTo(x + 0.05 * w, y + 0.15 * h, x + 0.95 * w, y + 0.15 * h, x + 0.95 * w, y + 0.55 * h);
    path.lineTo(x + 0.72 * w, y + 0.70 * h);
    path.lineTo(x + 0.66 * w, y + 0.50 * h);
    path.cubicTo(x + 0.55 * w, y + 0.42 * h, x + 0.45 * w, y + 0.42 * h, x + 0.34 * w, y + 0.50 * h);
    path.lineTo(x + 0.28 * w, y + 0.70 * h);
    path.closeSubpath();
    // The closed path is filled without an outline.
    P.fillPath(path, Colour);
}

}  // namespace

QPixmap StatusImage(TStatusImage Index, qreal Scale)
{
    QPixmap pix = Canvas(16, Scale);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    switch (Index) {
    case siOffline:
    case siOnline: {
        // Both states share a disc and differ in fill and mark: a bar for offline, a tick for
        // online.
        const QColor fill = Index == siOnline ? QColor(0x2e, 0xa0, 0x43) : QColor(0x9a, 0x9a, 0x9a);
        p.setPen(QPen(fill.darker(140), 1));
        p.setBrush(fill);
        // A 13-unit disc at 1.5 keeps the 1-unit pen inside the 16-unit canvas.
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        if (Index == siOffline) {
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(5, 8), QPointF(11, 8));
        } else {
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(11.5, 5)}));
        }
        break;
    }
    case siLineIdle:
    case siLineLit: {
        const QColor lamp = Index == siLineLit ? QColor(0xe0, 0x30, 0x20) : QColor(0xd0, 0xd0, 0xd0);
        p.setPen(QPen(lamp.darker(150), 1));
        p.setBrush(lamp);
        // Line lamps are a smaller 10-unit disc centred in the canvas.
        p.drawEllipse(QRectF(3, 3, 10, 10));
        break;
    }
    }
    return pix;
}

QIcon PageIcon(TPageIcon Which)
{
    QIcon icon;
    // The same picture is drawn at ratio 1 and at ratio 2; the icon picks the pixmap that fits the
    // screen.
    for (const qreal scale : {1.0, 2.0}) {
        QPixmap pix = Canvas(24, scale);
        QPainter p(&pix);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink(0x30, 0x50, 0x80);
        p.setPen(QPen(ink, 1.6));
        switch (Which) {
        case piDialPad:
            p.setBrush(ink);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 3; ++c)
                    p.drawEllipse(QPointF(6 + 6 * c, 3.5 + 5.5 * r), 1.7, 1.7);
            break;
        case piAccounts:
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(12, 8), 4, 4);
            // QPainter angles are in sixteenths of a degree, so 180 * 16 is a half circle opening
            // downward, like shoulders.
            p.drawArc(QRectF(4, 13, 16, 14), 0, 180 * 16);
            break;
        case piAudio:
        // The audio page and the speaker row share one loudspeaker drawing.
        case piSpeaker: {
            p.setBrush(ink);
            p.drawPolygon(QPolygonF(
                {QPointF(3, 9), QPointF(8, 9), QPointF(13, 4), QPointF(13, 20), QPointF(8, 15), QPointF(3, 15)}));
            p.setBrush(Qt::NoBrush);
            // Each arc starts at -60 degrees and spans 120 degrees; the two arcs form sound waves
            // right of the cone.
            p.drawArc(QRectF(10, 7, 8, 10), -60 * 16, 120 * 16);
            p.drawArc(QRectF(10, 3, 12, 18), -60 * 16, 120 * 16);
            break;
        }
        case piMicrophone:
            p.setBrush(ink);
            p.drawRoundedRect(QRectF(9, 2, 6, 12), 3, 3);
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(6, 6, 12, 12), 180 * 16, 180 * 16);
            p.drawLine(QPointF(12, 18), QPointF(12, 22));
            break;
        case piRing:
            p.setBrush(ink);
            p.drawChord(QRectF(5, 3, 14, 22), 0, 180 * 16);
            p.drawRect(QRectF(5, 13, 14, 4));
            p.drawEllipse(QPointF(12, 20), 2, 2);
            break;
        case piAbout:
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
            p.setBrush(ink);
            p.drawEllipse(QPointF(12, 7.5), 1.5, 1.5);
            p.drawRect(QRectF(11, 10.5, 2, 7));
            break;
        }
        // The painter is ended before the pixmap is copied into the icon, so every stroke is in
        // the copy.
        p.end();
        icon.addPixmap(pix);
    }
    return icon;
}

QIcon AppIcon()
{
    QIcon icon;
    // These are physical sizes with no device ratio; the desktop chooses among them.
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        QPixmap pix(size, size);
        pix.fill(Qt::transparent);
        QPainter p(&pix);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x6f, 0xb5));
        // The corner radius is 22% of the side, for example 14.08 at 64.
        p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
        // The handset fills 76% of the side, offset by 12% and 18%. At 32 that is the box (3.84,
        // 5.76, 24.32, 24.32), which ends at 94% and so stays inside.
        Handset(p, QRectF(size * 0.12, size * 0.18, size * 0.76, size * 0.76), Qt::white);
        p.end();
        icon.addPixmap(pix);
    }
    return icon;
}

}  // namespace quorel
