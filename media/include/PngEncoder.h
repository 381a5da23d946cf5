#pragma once

#include <QByteArray>
#include <QImage>

#include <stdexcept>

namespace media {

class PngError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes a picture as an RGB PNG (no alpha, no palette), lossless: a picture of 16 bits a
// component (QImage::Format_RGBX64, RGBA64) as a 16-bit PNG of every pixel as Format_RGBX64
// gives it, any other as an 8-bit PNG of every pixel as QImage::Format_RGB888 gives it. An
// empty picture gives empty data. Throws PngError when the library fails.
QByteArray encodePng(const QImage& picture);

} // namespace media
