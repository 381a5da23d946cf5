#pragma once

#include <QByteArray>
#include <QImage>

#include <stdexcept>

namespace media {

class PngError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes a picture as an 8-bit RGB PNG (no alpha, no palette), lossless: every pixel of the
// picture as QImage::Format_RGB888 gives it. An empty picture gives empty data. Throws
// PngError when the library fails.
QByteArray encodePng(const QImage& picture);

} // namespace media
