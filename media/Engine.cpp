#include "Engine.h"

#include "EngineError.h"

#include <gst/gst.h>

namespace media {

void InitEngine(int* argc, char*** argv) {
    GError* error = nullptr;
    if (!gst_init_check(argc, argv, &error)) {
        const QString text = QString::fromUtf8(error ? error->message : "GStreamer did not start");
        g_clear_error(&error);
        throw EngineError(0x80040000u, text);
    }
}

void DoneEngine() {
    gst_deinit();
}

} // namespace media
