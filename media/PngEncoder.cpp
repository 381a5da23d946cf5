#include "PngEncoder.h"

#include <png.h>

#include <cstring>

namespace media {

namespace {

// libpng's simplified writer reports its errors in the image itself and returns; its error
// exits never reach our frames. The structure's pointers are freed with it.
class PngImage {
public:
    PngImage() {
        std::memset(&m_image, 0, sizeof m_image);
        m_image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&m_image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;

    png_image* get() { return &m_image; }

private:
    png_image m_image;
};

} // namespace

QByteArray encodePng(const QImage& picture) {
    if (picture.isNull()) {
        return {};
    }
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull()) { // Qt's answer when it cannot allocate the converted copy
        throw PngError("Out of memory converting the picture to 24 bits");
    }
    PngImage image;
    image.get()->width = static_cast<png_uint_32>(rgb.width());
    image.get()->height = static_cast<png_uint_32>(rgb.height());
    image.get()->format = PNG_FORMAT_RGB;
    // Row stride in components, which are bytes here: Qt pads its rows to 4 bytes.
    const auto stride = static_cast<png_int_32>(rgb.bytesPerLine());
    // Room for the largest stream the picture can give, written in one pass and cut to size.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(*image.get());
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    if (png_image_write_to_memory(image.get(), bytes.data(), &size, 0, rgb.constBits(), stride,
                                  nullptr) == 0) {
        throw PngError(image.get()->message);
    }
    bytes.truncate(static_cast<qsizetype>(size));
    return bytes;
}

} // namespace media
