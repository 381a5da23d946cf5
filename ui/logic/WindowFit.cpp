#include "WindowFit.h"

#include <QtGlobal>

#include <algorithm>

namespace {

// a * b / c rounded to the nearest, in 64 bits; c > 0.
int scaled(int a, int b, int c) {
    return static_cast<int>((2 * qint64(a) * b + c) / (2 * qint64(c)));
}

// The largest size of `shape`'s proportions within `room`; `shape` is not empty.
QSize fitted(QSize shape, QSize room) {
    if (room.width() <= 0 || room.height() <= 0)
        return {0, 0};
    // Cross-multiplied, so that equal proportions take the exact room.
    if (qint64(room.width()) * shape.height() <= qint64(room.height()) * shape.width())
        return {room.width(), scaled(room.width(), shape.height(), shape.width())};
    return {scaled(room.height(), shape.width(), shape.height()), room.height()};
}

// The start of a span of `length` moved as little as it takes to lie within [low, high), the
// low end winning where it is too long.
int within(int start, int length, int low, int high) {
    return std::max(low, std::min(start, high - length));
}

} // namespace

ZoomedWindow ZoomWindow(const ZoomRequest& request) {
    QSize picture(0, 0);
    if (!request.film.isEmpty())
        picture = request.film * request.factor;
    const QRect& available = request.available;
    const QMargins& frame = request.frame;
    if (!available.isEmpty() && !picture.isEmpty()) {
        const QSize room(available.width() - frame.left() - frame.right() - request.bands.width(),
                         available.height() - frame.top() - frame.bottom() -
                             request.bands.height());
        if (picture.width() > room.width() || picture.height() > room.height())
            picture = fitted(request.film, room);
    }
    const QSize client(std::max(picture.width() + request.bands.width(), request.minimumWidth),
                       picture.height() + request.bands.height());
    QPoint topLeft = request.topLeft;
    if (!available.isEmpty()) {
        topLeft.setX(within(topLeft.x() - frame.left(),
                            client.width() + frame.left() + frame.right(), available.left(),
                            available.left() + available.width()) +
                     frame.left());
        topLeft.setY(within(topLeft.y() - frame.top(),
                            client.height() + frame.top() + frame.bottom(), available.top(),
                            available.top() + available.height()) +
                     frame.top());
    }
    return {QRect(topLeft, client), picture};
}

QRect PictureRect(QSize area, QSize film, int minimumWidth) {
    if (film.isEmpty() || area.width() > minimumWidth)
        return QRect(QPoint(0, 0), area);
    const QSize picture = fitted(film, area);
    return QRect(
        QPoint((area.width() - picture.width()) / 2, (area.height() - picture.height()) / 2),
        picture);
}
