#pragma once

// Private to the engine: the conversion of decoded frames into pictures.

#include "VideoOutput.h"

#include <gst/video/video.h>

#include <memory>

namespace media {

// Writes a decoded frame, in whatever raw format the decoder gave it, into BGRx memory. Each
// conversion is one file implementing this; the frame store picks the one it uses. Not locked:
// the owner locks, and calls it from one thread at a time.
class FrameConverter {
public:
    virtual ~FrameConverter() = default;

    // Fills the whole target with the frame, mapped for reading, upright as it is. The frame
    // store asks for the frame's own size, in memory whose rows start on 64-byte boundaries.
    // False when this converter cannot convert the frame; the target is then undefined.
    virtual bool convert(const GstVideoFrame& frame, const PictureMemory& target) = 0;
};

// Progressive I420 (what most decoders give) with libswscale, a third of GStreamer's
// videoconvert's time for it, reading the colour matrix and range as exactly; everything else
// with GStreamer's own converter (SwscaleConverter.cpp).
std::unique_ptr<FrameConverter> makeSwscaleConverter();

} // namespace media
