#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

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

// Writes the encoded picture to the file at `path`, creating it or replacing what it held.
// A file of one name in a folder we may write is replaced through a new file renamed over it
// (never half a picture), keeping its owner and mode; a file of several names (hard links),
// or one in a folder we may not write, is written in place. A link is followed to its file.
// Anything but a file (a folder, device, fifo or socket) is never written. False on failure.
bool writeJpegFile(const QString& path, const QByteArray& jpeg);

} // namespace media
