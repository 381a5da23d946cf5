#pragma once

#include <QByteArray>
#include <QImage>

#include <stdexcept>

namespace media {

class JpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes a 32-bit BGRx picture (QImage::Format_RGB32) as a baseline JPEG: libjpeg's
// defaults, quality 90 with baseline tables forced, YCbCr 4:2:0, JFIF, rows from the top.
// An empty picture gives empty data. Throws JpegError when the library fails.
QByteArray encodeJpeg(const QImage& picture, int quality = 90);

} // namespace media
