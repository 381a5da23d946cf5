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

EngineStart::EngineStart()
    : m_thread([this] {
          try {
              // No command line: the program takes none, and Qt reads it meanwhile.
              InitEngine(nullptr, nullptr);
          } catch (...) {
              m_error = std::current_exception();
          }
      }) {
}

EngineStart::~EngineStart() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void EngineStart::wait() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_error) {
        std::rethrow_exception(m_error);
    }
}

void DoneEngine() {
    gst_deinit();
}

} // namespace media
