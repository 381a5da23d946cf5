#pragma once

// Private to the engine: the conversion of decoded frames to the BGRx picture the window
// shows and the JPEG encoder reads.

#include <gst/video/video.h>

#include <QSize>

#include <memory>

namespace media {

// Where a converted picture goes: rows of BGRx pixels (QImage::Format_RGB32) in memory the
// caller owns, upright. Any size: a whole multiple of the upright frame repeats each pixel,
// any other size is filtered.
struct PictureTarget {
    uchar* bits = nullptr;
    qsizetype stride = 0; // bytes from the start of one row to the next
    int width = 0;
    int height = 0;
};

// How the picture is to be turned, and the light an HDR film's brightest pixel stands for.
struct FrameLook {
    GstVideoOrientationMethod orientation = GST_VIDEO_ORIENTATION_IDENTITY;
    // The film's peak in units of 100 cd/m2, from its light-level metadata; 0 when unknown.
    double signalPeak = 0;
};

// Converts a decoder's frames exactly, with zimg: every sample at its depth, chroma
// interpolated linearly from where the caps place it (on the left, as in MPEG-2, where they
// do not say), the matrix and range the caps state (or GStreamer's assumption), rounded once
// to the nearest level, never dithered. An interlaced 4:2:0 frame's chroma is interpolated
// within each field. An alpha channel is composed onto black, the window's background.
// Keeps its zimg graph while frames and target stay alike: building one costs more than a
// conversion. Not thread-safe: the owner locks.
class ExactConverter {
public:
    ExactConverter();
    ~ExactConverter();
    ExactConverter(const ExactConverter&) = delete;
    ExactConverter& operator=(const ExactConverter&) = delete;

    // Whether frames of this kind are converted here: planar, semi-planar and packed YUV,
    // RGB and grey of 8 to 16 bits a sample. The rest (packed 10-bit, tiled, palette)
    // is not.
    static bool takes(const GstVideoInfo& info);

    // The frame, turned as `look` says, into `target`. False when it is not taken or zimg
    // fails; the target is then undefined.
    bool convert(const GstVideoFrame& frame, const FrameLook& look, const PictureTarget& target);

    // The upright size of a frame of `width` x `height` turned by `orientation`.
    static QSize uprightSize(int width, int height, GstVideoOrientationMethod orientation);

    struct Plan; // a zimg graph and its buffers, for one kind of frame and target

private:
    std::unique_ptr<Plan> m_plan;
};

} // namespace media
