#include "PngEncoder.h"

#include <png.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace media {

namespace {

// The bytes written so far; libpng hands them to us through writeBytes.
struct ByteSink {
    QByteArray bytes;
    qsizetype used = 0;
    char message[200] = {};
};

// Qt reports a failed allocation by throwing, which must not pass through libpng's C frames.
bool tryResize(QByteArray& bytes, qsizetype size) noexcept {
    try {
        bytes.resize(size);
        return true;
    } catch (...) {
        return false;
    }
}

void writeBytes(png_structp png, png_bytep data, size_t length) {
    auto& sink = *static_cast<ByteSink*>(png_get_io_ptr(png));
    const auto size = static_cast<qsizetype>(length);
    if (sink.used + size > sink.bytes.size() &&
        !tryResize(sink.bytes, std::max(2 * sink.bytes.size(), sink.used + size))) {
        png_error(png, "out of memory for the PNG data");
    }
    std::memcpy(sink.bytes.data() + sink.used, data, length);
    sink.used += size;
}

void flushNothing(png_structp) {
}

// libpng reports a fatal error here, which must not return: we keep its words and leave by
// its longjmp to the one frame that called into the library. That frame and every frame in
// between (libpng's and writeBytes) hold no C++ objects, so no destructor is skipped.
[[noreturn]] void leaveByJump(png_structp png, png_const_charp message) {
    auto& sink = *static_cast<ByteSink*>(png_get_error_ptr(png));
    std::strncpy(sink.message, message, sizeof sink.message - 1);
    png_longjmp(png, 1);
}

// Warnings (none for what we write) are not errors: the still is good.
void ignoreWarning(png_structp, png_const_charp) {
}

// The one frame that calls into libpng; false when the library failed.
bool compress(png_structp png, png_infop info, png_bytepp rows, int width, int height,
              bool sixteenBits) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_write_fn(png, png_get_error_ptr(png), writeBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 sixteenBits ? 16 : 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The still is the film's picture in sRGB (BT.709's primaries), as the screen shows it.
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // A save should not keep the user waiting: on a grainy 1080p picture, zlib's level 3 with
    // the "up" filter took 129 ms for 1.77 MB, libpng's defaults (level 6, every filter tried
    // on each row) 0.6 s for 1.80 MB.
    png_set_compression_level(png, 3);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_write_info(png, info);
    if (sixteenBits) {
        // QImage::Format_RGBX64: red, green, blue and an unused word per pixel, each a native
        // 16-bit word; PNG's are big-endian.
        if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            png_set_swap(png);
        }
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        // QImage::Format_RGB32 is a native-endian 0xffRRGGBB word per pixel; the fourth byte
        // goes.
        png_set_bgr(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_filler(png, 0, PNG_FILLER_BEFORE);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

class Writer {
public:
    explicit Writer(ByteSink& sink)
        : m_png(png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, leaveByJump, ignoreWarning)),
          m_info(m_png != nullptr ? png_create_info_struct(m_png) : nullptr) {}
    ~Writer() { png_destroy_write_struct(&m_png, &m_info); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    png_structp png() const { return m_png; }
    png_infop info() const { return m_info; }

private:
    png_structp m_png;
    png_infop m_info;
};

} // namespace

QByteArray encodePng(const QImage& picture) {
    if (picture.width() == 0 || picture.height() == 0) {
        return {};
    }
    // A picture of 16 bits a component keeps them; any other is written at 8.
    const bool sixteenBits = picture.format() == QImage::Format_RGBX64 ||
                             picture.format() == QImage::Format_RGBA64 ||
                             picture.format() == QImage::Format_RGBA64_Premultiplied;
    const QImage::Format layout = sixteenBits ? QImage::Format_RGBX64 : QImage::Format_RGB32;
    const QImage bgrx = picture.format() == layout ? picture : picture.convertToFormat(layout);
    if (bgrx.isNull()) { // Qt's answer when it cannot allocate the converted copy
        throw PngError("Out of memory converting the picture for the PNG");
    }
    std::vector<png_bytep> rows;
    rows.reserve(static_cast<size_t>(bgrx.height()));
    for (int y = 0; y < bgrx.height(); ++y) {
        // libpng only reads its input rows; its API just has no const.
        rows.push_back(const_cast<png_bytep>(bgrx.constScanLine(y)));
    }
    ByteSink sink;
    // Half the raw size: a film frame rarely needs more, so the buffer rarely grows.
    sink.bytes.resize(std::max<qsizetype>(4096, qsizetype(bgrx.width()) * bgrx.height() * 3 / 2 *
                                                    (sixteenBits ? 2 : 1)));
    Writer writer(sink);
    if (writer.png() == nullptr || writer.info() == nullptr) {
        throw PngError("Out of memory starting the PNG writer");
    }
    if (!compress(writer.png(), writer.info(), rows.data(), bgrx.width(), bgrx.height(),
                  sixteenBits)) {
        throw PngError(sink.message);
    }
    sink.bytes.truncate(sink.used);
    return std::move(sink.bytes);
}

} // namespace media
