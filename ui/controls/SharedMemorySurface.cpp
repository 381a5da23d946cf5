#include "PictureSurface.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QWidget>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace controls {

Q_LOGGING_CATEGORY(lcPicture, "framelux.picture", QtInfoMsg)

namespace {

struct FreeDeleter {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, FreeDeleter>;

constexpr qsizetype kRowAlignment = 64;

// Over a Unix socket the server runs on this machine and can map our memory; over TCP (a
// remote display, or one forwarded by ssh) it cannot, and xcb cannot pass it a descriptor.
bool localServer(xcb_connection_t* connection) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(xcb_get_file_descriptor(connection), reinterpret_cast<sockaddr*>(&address),
                       &length) == 0 &&
           address.ss_family == AF_UNIX;
}

// MIT-SHM 1.2: memory handed over as a file descriptor, so no System V segment can be left
// behind by a crash.
bool takesDescriptors(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (extension == nullptr || extension->present == 0) {
        return false;
    }
    const ReplyPtr<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
    return version && (version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 2));
}

// Every visual a window of ours may get (TrueColor, 24 or 32 bits deep) takes our pixels as
// they are: 32-bit words, least significant byte first, red, green and blue in 0xRRGGBB.
bool visualsTakeBgrx(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        QSysInfo::ByteOrder != QSysInfo::LittleEndian) {
        return false;
    }
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem != 0;
         xcb_format_next(&format)) {
        if ((format.data->depth == 24 || format.data->depth == 32) &&
            format.data->bits_per_pixel != 32) {
            return false;
        }
    }
    bool found = false;
    for (auto screen = xcb_setup_roots_iterator(setup); screen.rem != 0; xcb_screen_next(&screen)) {
        for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem != 0;
             xcb_depth_next(&depth)) {
            if (depth.data->depth != 24 && depth.data->depth != 32) {
                continue;
            }
            for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem != 0;
                 xcb_visualtype_next(&visual)) {
                if (visual.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
                    continue;
                }
                if (visual.data->red_mask != 0xff0000 || visual.data->green_mask != 0xff00 ||
                    visual.data->blue_mask != 0xff) {
                    return false;
                }
                found = true;
            }
        }
    }
    return found;
}

// A segment of shared memory the server reads pictures from.
class Segment {
public:
    // Memory for `bytes`, attached to the server; null when either refuses.
    static std::unique_ptr<Segment> attach(xcb_connection_t* connection, size_t bytes) {
        const int fd = memfd_create("framelux-picture", MFD_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        // Its pages made and mapped at once: faulted in one by one as the first picture is
        // written they cost more than the conversion (on a virtual machine, 50 ms for a
        // 1080p picture against 20). MAP_POPULATE maps a shared mapping's pages for reading
        // only, so the first picture written would still fault once a page (8100 at 4K, in
        // the first second of playing): they are mapped for writing where the kernel can.
        void* memory =
            (fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0 ||
             ftruncate(fd, static_cast<off_t>(bytes)) == 0)
                ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)
                : MAP_FAILED;
        if (memory == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        madvise(memory, bytes, MADV_POPULATE_WRITE); // before Linux 5.14 a no: the faults stay
        // Written once now, black: on the virtual build machine the first write into each page
        // still cost 2 ms a megabyte after that (a 1080p picture's first conversion took 15 ms
        // more than the next), which the first frame would pay in its paint; made ahead of
        // the frame (PictureWindow::prepareFor), the picture's memory is then ready.
        std::memset(memory, 0, bytes);
        std::unique_ptr<Segment> segment(
            new Segment(connection, xcb_generate_id(connection), memory, bytes));
        // xcb sends the descriptor and closes it; the server maps it read-only.
        const ReplyPtr<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_shm_attach_fd_checked(connection, segment->m_id, fd, 1)));
        if (error) {
            segment->m_attached = false;
            return nullptr;
        }
        return segment;
    }
    ~Segment() {
        if (m_attached) {
            xcb_shm_detach(m_connection, m_id);
        }
        munmap(m_memory, m_bytes);
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    xcb_shm_seg_t id() const { return m_id; }
    uchar* bits() const { return static_cast<uchar*>(m_memory); }

private:
    Segment(xcb_connection_t* connection, xcb_shm_seg_t id, void* memory, size_t bytes)
        : m_connection(connection), m_id(id), m_memory(memory), m_bytes(bytes) {}

    xcb_connection_t* m_connection;
    xcb_shm_seg_t m_id;
    void* m_memory;
    size_t m_bytes;
    bool m_attached = true;
};

// The picture in a segment of X shared memory, put on the window by the server: the engine's
// conversion is the only pass over the picture on our side.
class SharedMemorySurface : public PictureSurface {
public:
    explicit SharedMemorySurface(xcb_connection_t* connection) : m_connection(connection) {}
    ~SharedMemorySurface() override {
        awaitServer();
        if (m_gc != 0) {
            xcb_free_gc(m_connection, m_gc);
        }
        m_segment.reset();
        xcb_flush(m_connection);
    }
    SharedMemorySurface(const SharedMemorySurface&) = delete;
    SharedMemorySurface& operator=(const SharedMemorySurface&) = delete;

    bool paintsOnScreen() const override { return true; }

    media::PictureMemory memory(QSize size) override {
        // The server may still be copying the last picture out of the segment.
        awaitServer();
        if (size.isEmpty()) {
            return {};
        }
        if (size != m_size || !m_segment) {
            const qsizetype stride =
                (qsizetype(size.width()) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
            m_segment.reset();
            m_size = {};
            // X counts the widths and heights of an image in 16 bits.
            if (stride / 4 > 0xffff || size.height() > 0xffff) {
                return {};
            }
            m_segment = Segment::attach(m_connection, static_cast<size_t>(stride * size.height()));
            if (!m_segment) {
                qCWarning(lcPicture)
                    << "the X server refused shared memory for a picture of" << size;
                return {};
            }
            m_size = size;
            m_stride = stride;
        }
        return {m_segment->bits(), m_size.width(), m_size.height(), m_stride};
    }

    void paint(QWidget& window, bool picture) override {
        const auto drawable = static_cast<xcb_window_t>(window.winId());
        if (!prepareWindow(drawable)) {
            return;
        }
        const qreal ratio = window.devicePixelRatio();
        const int width = qRound(window.width() * ratio);
        const int height = qRound(window.height() * ratio);
        if (picture && m_segment) {
            xcb_shm_put_image(m_connection, drawable, m_gc, static_cast<uint16_t>(m_stride / 4),
                              static_cast<uint16_t>(m_size.height()), 0, 0,
                              static_cast<uint16_t>(std::min(width, m_size.width())),
                              static_cast<uint16_t>(std::min(height, m_size.height())), 0, 0,
                              m_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, m_segment->id(), 0);
            // Its reply comes once the server has handled the picture before it.
            m_serverDone = xcb_get_input_focus(m_connection);
            m_awaiting = true;
        } else {
            const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width),
                                      static_cast<uint16_t>(height)};
            xcb_poly_fill_rectangle(m_connection, drawable, m_gc, 1, &all);
        }
        xcb_flush(m_connection);
    }

    void awaitDisplay() override {
        awaitServer();
        std::free(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    QImage picture() const override {
        if (!m_segment) {
            return {};
        }
        return QImage(m_segment->bits(), m_size.width(), m_size.height(), m_stride,
                      QImage::Format_RGB32);
    }

private:
    void awaitServer() {
        if (m_awaiting) {
            m_awaiting = false;
            std::free(xcb_get_input_focus_reply(m_connection, m_serverDone, nullptr));
        }
    }

    // A graphics context for the window, made again when the window is (full screen turns
    // the picture window into a top-level window, and back). Black is its foreground.
    bool prepareWindow(xcb_window_t window) {
        if (window == m_window && m_gc != 0) {
            return true;
        }
        if (m_gc != 0) {
            xcb_free_gc(m_connection, m_gc);
            m_gc = 0;
        }
        const ReplyPtr<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        if (!geometry) {
            return false;
        }
        m_window = window;
        m_depth = geometry->depth;
        m_gc = xcb_generate_id(m_connection);
        const uint32_t values[] = {0, 0}; // foreground black, no exposure events for our copies
        xcb_create_gc(m_connection, m_gc, window, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                      values);
        return true;
    }

    xcb_connection_t* m_connection;
    std::unique_ptr<Segment> m_segment;
    QSize m_size;
    qsizetype m_stride = 0;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    uint8_t m_depth = 24;
    xcb_get_input_focus_cookie_t m_serverDone{};
    bool m_awaiting = false;
};

// Why X shared memory cannot be used here; empty when it can.
const char* sharedMemoryRefusal(xcb_connection_t* connection) {
    if (connection == nullptr) {
        return "the platform is not X11";
    }
    if (!localServer(connection)) {
        return "the X server is not on this machine";
    }
    if (!takesDescriptors(connection)) {
        return "the X server has no MIT-SHM 1.2";
    }
    if (!visualsTakeBgrx(connection)) {
        return "the screen's visuals are not 32-bit BGRx";
    }
    // The server may still refuse to map memory (a sandbox, an X server in a container).
    if (!Segment::attach(connection, 4096)) {
        return "the X server refused a segment";
    }
    return nullptr;
}

} // namespace

std::unique_ptr<PictureSurface> makePictureSurface() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (const char* refusal = sharedMemoryRefusal(connection)) {
        qCDebug(lcPicture) << "painting through Qt's backing store:" << refusal;
        return makeImageSurface();
    }
    qCDebug(lcPicture) << "painting through X shared memory";
    return std::make_unique<SharedMemorySurface>(connection);
}

} // namespace controls
