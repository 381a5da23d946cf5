#pragma once

// Private to the engine: the conversion of decoded frames into pictures.

#include "VideoOutput.h"

#include <gst/video/video.h>

#include <QSize>

#include <memory>

namespace media {

// How a frame is to be shown beyond its own layout: turned as the film's orientation tag says,
// and for an HDR film the light its brightest pixel stands for.
struct FrameLook {
    GstVideoOrientationMethod orientation = GST_VIDEO_ORIENTATION_IDENTITY;
    // The film's peak in units of 100 cd/m2, from its light-level metadata; 0 when unknown.
    double signalPeak = 0;
};

// The size of a frame of `stored` size once turned by `orientation`.
QSize uprightSize(QSize stored, GstVideoOrientationMethod orientation);

// Writes a decoded frame, in whatever raw format the decoder gave it, into BGRx memory, or
// RGBX64 where the target has 16 bits a component (the exact converter alone writes it). Each
// conversion is one file implementing this; the frame store picks the one it uses. Not locked:
// the owner locks, and calls it from one thread at a time.
class FrameConverter {
public:
    virtual ~FrameConverter() = default;

    // Fills the whole target with the frame, mapped for reading, turned as `look` says, at the
    // target's size: the frame's upright size for the still, the window's for the painter (a
    // whole multiple repeats each pixel, any other size is filtered), in memory whose rows start
    // on 64-byte boundaries. The same frame at the same size gives the same pixels, wherever the
    // rows lie. False when this converter cannot convert the frame so; the target is then
    // undefined.
    virtual bool convert(const GstVideoFrame& frame, const FrameLook& look,
                         const PictureMemory& target) = 0;
};

// Exact, with zimg (or our own kernel of its arithmetic for the common 8-bit layouts) for every
// format zimg takes, GStreamer's converter for the rest (ExactConverter.cpp).
std::unique_ptr<FrameConverter> makeExactConverter();

// GStreamer's own converter: any raw format, the target of the frame's upright size only
// (GstreamerConverter.cpp).
std::unique_ptr<FrameConverter> makeGstreamerConverter();

} // namespace media
