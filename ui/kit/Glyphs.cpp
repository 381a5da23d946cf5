#include "Glyphs.h"

#include <QPainter>
#include <QPolygon>

namespace kit {

namespace {

constexpr int kSize = 16;

// The colours of the 16-colour palette that the one-image glyphs use.
const QColor kBlack(0, 0, 0);
const QColor kGrey(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kWhite(255, 255, 255);
const QColor kNavy(0, 0, 128);
const QColor kPurple(128, 0, 128);
const QColor kOlive(128, 128, 0);
const QColor kYellow(255, 255, 0);

QImage blank(int width = kSize) {
    QImage image(width, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A triangle of columns 1, 3, 5, ... pixels high, centred on row 7; the tip is the one-pixel
// column. Drawn column by column so the edges stay crisp at this size.
void triangle(QPainter& p, int tipX, int columns, bool pointsLeft, const QColor& colour) {
    for (int i = 0; i < columns; ++i) {
        const int x = pointsLeft ? tipX + i : tipX - i;
        p.fillRect(x, 7 - i, 1, 2 * i + 1, colour);
    }
}

// The transport symbols, drawn in one colour. Those that point right are mirrors of those that
// point left, so the pairs stay exact twins.
QImage transportSymbol(Glyph glyph, const QColor& c) {
    QImage image = blank();
    {
        QPainter p(&image);
        switch (glyph) {
        case Glyph::Play:
            triangle(p, 10, 6, false, c);
            break;
        case Glyph::Pause:
            p.fillRect(4, 3, 3, 9, c);
            p.fillRect(9, 3, 3, 9, c);
            break;
        case Glyph::Stop:
            p.fillRect(4, 3, 8, 9, c);
            break;
        case Glyph::GoStart:
        case Glyph::GoEnd:
            p.fillRect(3, 3, 2, 9, c);
            triangle(p, 6, 5, true, c);
            triangle(p, 10, 5, true, c);
            break;
        case Glyph::GoBack:
        case Glyph::GoForward:
            triangle(p, 3, 5, true, c);
            triangle(p, 8, 5, true, c);
            break;
        default:
            break;
        }
    }
    if (glyph == Glyph::GoEnd || glyph == Glyph::GoForward)
        image = image.mirrored(true, false);
    return image;
}

QImage openGlyph() {
    QImage image = blank();
    QPainter p(&image);
    p.setPen(kBlack);
    // The back of the folder with its tab.
    p.setBrush(kOlive);
    p.drawPolygon(QPolygon({{1, 3}, {5, 3}, {6, 4}, {9, 4}, {9, 7}, {1, 13}}));
    // The front flap, tilted open.
    p.setBrush(kYellow);
    p.drawPolygon(QPolygon({{1, 13}, {4, 7}, {15, 7}, {12, 13}}));
    // The curved arrow, rising out of the folder and bending over to the right and down. Set
    // pixel by pixel: a drawn curve this small comes out ragged.
    const QPoint arc[] = {{8, 3}, {8, 2}, {9, 1}, {10, 0}, {11, 0}, {12, 0}, {13, 1}, {13, 2}};
    for (const QPoint& pt : arc)
        p.fillRect(pt.x(), pt.y(), 1, 1, kBlack);
    p.fillRect(11, 3, 5, 1, kBlack);
    p.fillRect(12, 4, 3, 1, kBlack);
    p.fillRect(13, 5, 1, 1, kBlack);
    return image;
}

QImage saveGlyph() {
    QImage image = blank();
    QPainter p(&image);
    p.setPen(kBlack);
    p.setBrush(kNavy);
    // The disk with its cut top-right corner.
    p.drawPolygon(QPolygon({{1, 1}, {13, 1}, {14, 2}, {14, 14}, {1, 14}}));
    // The paper label.
    p.fillRect(4, 2, 8, 6, kWhite);
    p.fillRect(5, 4, 6, 1, kSilver);
    p.fillRect(5, 6, 6, 1, kSilver);
    // The metal shutter with its window.
    p.fillRect(4, 10, 8, 4, kSilver);
    p.fillRect(9, 11, 2, 2, kNavy);
    return image;
}

QImage helpGlyph() {
    QImage image = blank();
    QPainter p(&image);
    // The pages seen from the side, under the cover.
    p.setPen(kBlack);
    p.setBrush(kWhite);
    p.drawRect(3, 3, 11, 11);
    // The cover, its spine a darker line.
    p.setBrush(kPurple);
    p.drawRect(2, 1, 10, 11);
    p.fillRect(3, 2, 1, 10, kBlack);
    // The question mark, row by row: x offset and width of each stroke.
    struct Stroke {
        int x, y, w;
    };
    constexpr Stroke mark[] = {{6, 3, 3}, {5, 4, 2}, {8, 4, 2}, {8, 5, 2},
                               {7, 6, 2}, {7, 7, 1}, {7, 8, 1}, {7, 10, 1}};
    for (const Stroke& s : mark)
        p.fillRect(s.x, s.y, s.w, 1, kYellow);
    return image;
}

} // namespace

int GlyphImageCount(Glyph glyph) {
    switch (glyph) {
    case Glyph::Open:
    case Glyph::Save:
    case Glyph::Help:
        return 1;
    default:
        return 2;
    }
}

QImage MakeGlyph(Glyph glyph) {
    switch (glyph) {
    case Glyph::Open:
        return openGlyph();
    case Glyph::Save:
        return saveGlyph();
    case Glyph::Help:
        return helpGlyph();
    default:
        break;
    }
    // Two images side by side: the enabled look in black, the disabled look in grey.
    QImage image = blank(2 * kSize);
    QPainter p(&image);
    p.drawImage(0, 0, transportSymbol(glyph, kBlack));
    p.drawImage(kSize, 0, transportSymbol(glyph, kGrey));
    return image;
}

} // namespace kit
