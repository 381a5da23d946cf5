#include "FrameStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// Spreads a picture of `width` x `height`, written at the start of every `repeatY`th row of
// `target`, over the whole target: each pixel `repeatX` times across and `repeatY` times down.
// Each row is spread in place from its right end, where no pixel still to be read lies.
void repeatPixels(const PictureMemory& target, int width, int height, int repeatX, int repeatY) {
    const auto rowBytes = static_cast<size_t>(target.width) * 4;
    for (int y = 0; y < height; ++y) {
        uchar* const first = target.bits + target.bytesPerLine * y * repeatY;
        if (repeatX > 1) {
            auto* pixels = reinterpret_cast<quint32*>(first);
            for (int x = width - 1; x >= 0; --x) {
                const quint32 pixel = pixels[x];
                std::fill_n(pixels + x * repeatX, repeatX, pixel);
            }
        }
        for (int copy = 1; copy < repeatY; ++copy) {
            std::memcpy(first + target.bytesPerLine * copy, first, rowBytes);
        }
    }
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

bool PictureMaker::convertInto(gst::SamplePtr sample, const PictureMemory& target) {
    const gst::MappedFrame mapped(std::move(sample));
    if (!mapped.isMapped() || target.bits == nullptr || target.width <= 0 || target.height <= 0) {
        return false;
    }
    const GstVideoFrame& frame = mapped.frame();
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    if (target.width % width != 0 || target.height % height != 0) {
        return m_converter->convert(frame, target);
    }
    // A zoom is a true copy: the frame at its own size, spread over the target.
    const int repeatX = target.width / width;
    const int repeatY = target.height / height;
    if (!m_converter->convert(frame, {target.bits, width, height, target.bytesPerLine * repeatY})) {
        return false;
    }
    repeatPixels(target, width, height, repeatX, repeatY);
    return true;
}

} // namespace media
