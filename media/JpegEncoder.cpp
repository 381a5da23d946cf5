#include "JpegEncoder.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio> // jpeglib.h uses FILE without including it
#include <cstdlib>
#include <optional>
#include <string>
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

namespace {

// A file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    // Closing reports the last write errors of some file systems.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

// In place: the file keeps its inode, and with it its other names, owner and mode. The old
// picture is overwritten from the start and cut to the new length.
bool overwrite(const std::string& path, const QByteArray& jpeg) {
    // Non-blocking, so a fifo put in the file's place since we looked cannot hang the open.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    return writeAll(file.get(), jpeg) && ::ftruncate(file.get(), jpeg.size()) == 0 && file.close();
}

// Through a new file in the same folder, renamed over the target once whole: the name shows
// the old picture or the new one, never part of one. The new file gets the old one's mode
// and owner; empty when the owner cannot be kept (nothing was written then).
std::optional<bool> replace(const std::string& path, const struct stat* old,
                            const QByteArray& jpeg) {
    const std::string folder = folderOf(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    // A new file gets the usual mode less the umask, as any created file does.
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/." + name + "." +
                    QByteArray::number(QRandomGenerator::global()->generate(), 16).toStdString() +
                    ".part";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    Descriptor file(fd);
    if (file.get() < 0) {
        return false;
    }
    if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(file.get(), old->st_uid, old->st_gid) != 0) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    const bool written = writeAll(file.get(), jpeg) &&
                         (old == nullptr || ::fchmod(file.get(), mode) == 0) &&
                         ::fdatasync(file.get()) == 0 && file.close() &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

} // namespace

bool writeJpegFile(const QString& path, const QByteArray& jpeg) {
    const QByteArray localName = QFile::encodeName(path);
    if (localName.isEmpty()) {
        return false;
    }
    struct stat status {};
    if (::stat(localName.constData(), &status) != 0) {
        struct stat link {};
        // Nothing there yet (a link that leads nowhere is left alone).
        return errno == ENOENT && ::lstat(localName.constData(), &link) != 0 &&
               replace(localName.toStdString(), nullptr, jpeg).value_or(false);
    }
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    // The file itself, wherever links lead: a link that the rename replaced would no longer
    // lead to the picture.
    char resolved[PATH_MAX];
    if (::realpath(localName.constData(), resolved) == nullptr) {
        return false;
    }
    const std::string target(resolved);
    if (status.st_nlink == 1 && ::access(folderOf(target).c_str(), W_OK | X_OK) == 0) {
        if (const std::optional<bool> replaced = replace(target, &status, jpeg)) {
            return *replaced;
        }
    }
    return overwrite(target, jpeg);
}

} // namespace media
