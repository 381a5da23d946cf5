#include "JpegEncoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h uses FILE without including it
#include <cstdlib>
#include <utility>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace media {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return. We leave it
// by longjmp back to the one frame that called into the library; that frame and every
// frame in between (libjpeg's and our destination callbacks) hold no C++ objects, so
// nothing is skipped that would need a destructor.
struct ErrorManager {
    jpeg_error_mgr pub; // first member: libjpeg hands us &pub
    std::jmp_buf escape;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void leaveByJump(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->escape, 1);
}

[[noreturn]] void failOutOfMemory(j_compress_ptr cinfo) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->msg_parm.i[0] = 0;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    std::abort(); // error_exit never returns; this keeps [[noreturn]] honest
}

// Our own memory destination rather than jpeg_mem_dest: when jpeg_mem_dest grows its buffer
// it frees the old one but publishes the new one only in jpeg_finish_compress, so after an
// error half-way the caller holds a dangling pointer and the live buffer leaks. Here the
// bytes belong to a QByteArray that the C++ side owns whatever happens.
struct ByteSink {
    jpeg_destination_mgr pub;
    QByteArray bytes;
    qsizetype initialSize = 0;
};

ByteSink& sinkOf(j_compress_ptr cinfo) {
    return *static_cast<ByteSink*>(cinfo->client_data);
}

// Qt reports a failed allocation by throwing, which must not pass through libjpeg's C frames.
bool tryResize(QByteArray& bytes, qsizetype size) noexcept {
    try {
        bytes.resize(size);
        return true;
    } catch (...) {
        return false;
    }
}

void pointAtFreeSpace(j_compress_ptr cinfo, qsizetype used) {
    ByteSink& sink = sinkOf(cinfo);
    sink.pub.next_output_byte = reinterpret_cast<JOCTET*>(sink.bytes.data()) + used;
    sink.pub.free_in_buffer = static_cast<size_t>(sink.bytes.size() - used);
}

void initDestination(j_compress_ptr cinfo) {
    ByteSink& sink = sinkOf(cinfo);
    if (!tryResize(sink.bytes, sink.initialSize)) {
        failOutOfMemory(cinfo);
    }
    pointAtFreeSpace(cinfo, 0);
}

// Called only when the buffer is completely full.
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
    ByteSink& sink = sinkOf(cinfo);
    const qsizetype used = sink.bytes.size();
    if (!tryResize(sink.bytes, used * 2)) {
        failOutOfMemory(cinfo);
    }
    pointAtFreeSpace(cinfo, used);
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    ByteSink& sink = sinkOf(cinfo);
    sink.bytes.truncate(sink.bytes.size() - static_cast<qsizetype>(sink.pub.free_in_buffer));
}

// What the compressing frame needs, prepared beforehand so that frame allocates nothing.
struct Job {
    const QImage* picture;
    int quality;
    // Row pointers into the picture when the library takes BGRx itself; otherwise one
    // row of RGB triplets that each row is copied into.
    std::vector<JSAMPROW> rows;
    std::vector<JSAMPLE> rgbRow;
};

// The one frame that calls into libjpeg. It holds no objects with destructors, so the
// longjmp from leaveByJump may land here. False when the library failed.
bool compress(jpeg_compress_struct& cinfo, ErrorManager& errors, ByteSink& sink, Job& job) {
    if (setjmp(errors.escape) != 0) {
        return false;
    }
    cinfo.client_data = &sink; // kept by jpeg_create_compress
    jpeg_create_compress(&cinfo);
    cinfo.dest = &sink.pub;

    cinfo.image_width = static_cast<JDIMENSION>(job.picture->width());
    cinfo.image_height = static_cast<JDIMENSION>(job.picture->height());
#ifdef JCS_EXTENSIONS
    // QImage::Format_RGB32 is a native-endian 0xffRRGGBB word per pixel.
    cinfo.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    cinfo.input_components = 4;
#else
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
#endif
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, job.quality, TRUE);

    jpeg_start_compress(&cinfo, TRUE);
#ifdef JCS_EXTENSIONS
    // All rows in one call: the library walks them in strips itself.
    jpeg_write_scanlines(&cinfo, job.rows.data(), cinfo.image_height);
#else
    JSAMPROW rgbRow = job.rgbRow.data();
    while (cinfo.next_scanline < cinfo.image_height) {
        const auto* pixel = reinterpret_cast<const QRgb*>(
            job.picture->constScanLine(static_cast<int>(cinfo.next_scanline)));
        for (JDIMENSION x = 0; x < cinfo.image_width; ++x) {
            rgbRow[3 * x] = static_cast<JSAMPLE>(qRed(pixel[x]));
            rgbRow[3 * x + 1] = static_cast<JSAMPLE>(qGreen(pixel[x]));
            rgbRow[3 * x + 2] = static_cast<JSAMPLE>(qBlue(pixel[x]));
        }
        jpeg_write_scanlines(&cinfo, &rgbRow, 1);
    }
#endif
    jpeg_finish_compress(&cinfo);
    return true;
}

// Zero-initialised, so destroying it is safe even when jpeg_create_compress failed.
struct Compressor {
    jpeg_compress_struct cinfo{};
    ErrorManager errors{};

    Compressor() {
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.error_exit = leaveByJump;
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

} // namespace

QByteArray encodeJpeg(const QImage& picture, int quality) {
    if (picture.width() == 0 || picture.height() == 0) {
        return {};
    }
    const QImage bgrx = picture.format() == QImage::Format_RGB32
                            ? picture
                            : picture.convertToFormat(QImage::Format_RGB32);
    if (bgrx.isNull()) { // Qt's answer when it cannot allocate the converted copy
        throw JpegError("Out of memory converting the picture to 32 bits");
    }

    Job job{&bgrx, quality, {}, {}};
#ifdef JCS_EXTENSIONS
    job.rows.reserve(static_cast<size_t>(bgrx.height()));
    for (int y = 0; y < bgrx.height(); ++y) {
        // libjpeg only reads its input rows; its API just has no const.
        job.rows.push_back(const_cast<JSAMPLE*>(bgrx.constScanLine(y)));
    }
#else
    job.rgbRow.resize(static_cast<size_t>(bgrx.width()) * 3);
#endif

    ByteSink sink{};
    sink.pub.init_destination = initDestination;
    sink.pub.empty_output_buffer = emptyOutputBuffer;
    sink.pub.term_destination = termDestination;
    // Four bits a pixel, above what grainy film frames need at quality 90, so the buffer
    // rarely grows: growing copies into fresh pages and cost a fifth of the encoding time
    // on a full-HD frame (bench_jpeg). Pages never written are never touched.
    sink.initialSize = std::max<qsizetype>(4096, qsizetype(bgrx.width()) * bgrx.height() / 2);

    Compressor compressor;
    if (!compress(compressor.cinfo, compressor.errors, sink, job)) {
        throw JpegError(compressor.errors.message);
    }
    return std::move(sink.bytes);
}

} // namespace media
