#pragma once

// Private to the engine: the film's picture size as soon as its stream states it, while the
// render still waits for the first frame.

#include "EngineThread.h"

#include <gst/gst.h>

#include <QSize>

#include <atomic>
#include <functional>

namespace media {

// The size a video decoder's input states as the first frame goes in, turned as the stream's
// orientation tag says: the first frame's size, told before the decoder has made it, so that
// the windows get ready while it works. A hint only: a container may claim another size and a
// decoder may crop, so the renderer's caps decide.
class EarlySize {
public:
    explicit EarlySize(Errands& errands) : m_errands(errands) {}

    // Qt's thread: `told` runs on it, as an errand of the render that waits, with the first
    // size a decoder states from now on; never after disarm().
    void arm(std::function<void(QSize)> told);
    void disarm();
    // Watches the video decoders the playbin adds from now on.
    void watchDecoders(GstElement* playbin);

private:
    static void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self);
    static GstPadProbeReturn onFirstInput(GstPad* pad, GstPadProbeInfo*, gpointer self);

    Errands& m_errands;
    std::atomic<bool> m_armed = false; // a size is to be told
    std::function<void(QSize)> m_told; // Qt's thread alone
};

} // namespace media
