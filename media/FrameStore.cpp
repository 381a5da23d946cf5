#include "FrameStore.h"

#include <cstdlib>
#include <memory>

namespace media {

namespace {

// A picture whose rows start on 64-byte boundaries, as vector code (libswscale's) wants them.
QImage alignedPicture(int width, int height) {
    constexpr qsizetype kAlignment = 64;
    const qsizetype stride = (qsizetype(width) * 4 + kAlignment - 1) / kAlignment * kAlignment;
    void* pixels = std::aligned_alloc(kAlignment, static_cast<size_t>(stride * height));
    if (pixels == nullptr) {
        return {};
    }
    return QImage(
        static_cast<uchar*>(pixels), width, height, stride, QImage::Format_RGB32,
        [](void* block) { std::free(block); }, pixels);
}

} // namespace

PictureMaker::PictureMaker() : m_converter(makeSwscaleConverter()) {
}

PictureMaker::~PictureMaker() = default;

QImage PictureMaker::pictureOf(gst::SamplePtr sample, QImage& spare, bool& converted) {
    auto mapped = std::make_unique<gst::MappedFrame>(std::move(sample));
    converted = false;
    if (!mapped->isMapped()) {
        return {};
    }
    const GstVideoFrame& frame = mapped->frame();
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    if (GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_BGRx) {
        const auto* pixels = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const auto stride = static_cast<qsizetype>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        return QImage(
            pixels, width, height, stride, QImage::Format_RGB32,
            [](void* owner) { delete static_cast<gst::MappedFrame*>(owner); }, mapped.release());
    }

    // A picture nobody else holds any more is written over: a fresh 8 MB block per 1080p
    // frame would cost more in page faults than the conversion itself.
    QImage picture = spare.isDetached() && spare.size() == QSize(width, height)
                         ? std::exchange(spare, QImage())
                         : alignedPicture(width, height);
    if (picture.isNull()) {
        return {};
    }
    const PictureMemory memory{picture.bits(), width, height, picture.bytesPerLine()};
    if (!m_converter->convert(frame, memory)) {
        return {};
    }
    converted = true;
    return picture;
}

} // namespace media
