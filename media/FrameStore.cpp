#include "FrameStore.h"

#include <gst/video/video.h>

#include <memory>

namespace media {

QImage wrapSample(gst::SamplePtr sample) {
    auto mapped = std::make_unique<gst::MappedFrame>(std::move(sample));
    if (!mapped->isMapped()) {
        return {};
    }
    const GstVideoFrame& frame = mapped->frame();
    const auto* pixels = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto stride = static_cast<qsizetype>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    return QImage(
        pixels, width, height, stride, QImage::Format_RGB32,
        [](void* owner) { delete static_cast<gst::MappedFrame*>(owner); }, mapped.release());
}

} // namespace media
