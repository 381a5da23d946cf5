#include "Engine.h"

#include "EngineError.h"
#include "EngineErrorCodes.h"
#include "GstHandle.h"

#include <gst/gst.h>

#include <malloc.h>

namespace media {

namespace {

// glibc's own starting points for both.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

// Loaded while the program starts rather than when the first film is opened: the decoders'
// plugin pulls in libavcodec and its codec libraries, some 100 ms of loading that the first
// open would otherwise wait for. Where it is missing, the film's open says what is.
void preloadDecoders() {
    if (GstPlugin* plugin = gst_plugin_load_by_name("libav")) {
        gst_object_unref(plugin);
    }
}

} // namespace

void InitEngine(int* argc, char*** argv) {
    // Frames and their pools come by the megabyte and live for one film. Left to itself,
    // glibc raises its thresholds to the largest block freed so far, so after the first
    // film frames come out of the heaps instead of fresh mappings, and what a film leaves
    // there stays with the process: each open of a 720x576 film kept some 200 kB for good.
    // Fixed thresholds send such blocks back to the system when they are freed.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    GError* rawError = nullptr;
    const bool started = gst_init_check(argc, argv, &rawError);
    const gst::ErrorPtr error(rawError);
    if (!started) {
        // GStreamer's own words say more than the table's about what is missing.
        throw EngineError(errorCode(ErrorDomain::Library, GST_LIBRARY_ERROR_INIT),
                          QString::fromUtf8(error ? error->message : "GStreamer did not start"));
    }
}

EngineStart::EngineStart() : m_thread([this] { run(); }) {
}

EngineStart::~EngineStart() {
    finish();
}

void EngineStart::run() {
    std::exception_ptr error;
    try {
        // No command line: the program takes none, and Qt reads it meanwhile.
        InitEngine(nullptr, nullptr);
    } catch (...) {
        error = std::current_exception();
    }
    std::unique_lock lock(m_mutex);
    m_error = error;
    m_started = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_load || m_finish; });
    if (m_load && !m_error) {
        lock.unlock();
        preloadDecoders();
        lock.lock();
    }
    m_loaded = true;
    m_changed.notify_all();
}

void EngineStart::wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_started; });
    if (m_error) {
        std::rethrow_exception(m_error);
    }
}

void EngineStart::loadDecoders() {
    const std::lock_guard lock(m_mutex);
    m_load = true;
    m_changed.notify_all();
}

void EngineStart::waitDecoders() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_loaded || !m_load; });
}

void EngineStart::finish() {
    {
        const std::lock_guard lock(m_mutex);
        m_finish = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void DoneEngine() {
    gst_deinit();
}

} // namespace media
