#pragma once

// Private to the engine: which elements the playbin may plug for a film.

#include <gst/gst.h>

namespace media {

// From now on, MPEG-4 video demuxed from AVI goes into its decoder without a parser, each
// frame stamped with its own display time.
void plugMpeg4InAviUnparsed(GstElement* playbin);

// From now on, Motion JPEG whose chroma is not 4:2:0 goes to libav's decoder, which keeps it.
void decodeJpegAtItsSampling(GstElement* playbin);

// Stamps each frame going into this MPEG-4 decoder with the display time its own header gives
// (Mpeg4FrameTimes.cpp).
void stampMpeg4Frames(GstElement* decoder);

} // namespace media
