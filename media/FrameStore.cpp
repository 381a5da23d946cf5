#include "FrameStore.h"

#include "FrameSelector.h"

#include <gst/video/video.h>

#include <cstdlib>
#include <memory>

namespace media {

std::optional<std::int64_t> FrameStore::newestStart() {
    const gst::SamplePtr shown = newestSample();
    const GstSegment* segment = shown ? gst_sample_get_segment(shown.get()) : nullptr;
    GstBuffer* buffer = shown ? gst_sample_get_buffer(shown.get()) : nullptr;
    if (segment == nullptr || buffer == nullptr) {
        return std::nullopt;
    }
    return FrameSelector::startOf(*segment, buffer);
}

namespace {

// A picture whose rows start on 64-byte boundaries, as vector code (zimg's) wants them.
QImage alignedPicture(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    constexpr qsizetype kAlignment = 64;
    const qsizetype pixelBytes = format == QImage::Format_RGBX64 ? 8 : 4;
    const qsizetype stride =
        (qsizetype(width) * pixelBytes + kAlignment - 1) / kAlignment * kAlignment;
    void* pixels = std::aligned_alloc(kAlignment, static_cast<size_t>(stride * height));
    if (pixels == nullptr) {
        return {};
    }
    return QImage(
        static_cast<uchar*>(pixels), width, height, stride, format,
        [](void* block) { std::free(block); }, pixels);
}

// An HDR film's brightest light in units of 100 cd/m2, as its metadata state it (content
// light level first, then the mastering display's peak, as ffmpeg reads them); 0 when none.
double signalPeakOf(const GstCaps* caps) {
    GstVideoContentLightLevel level;
    if (caps != nullptr && gst_video_content_light_level_from_caps(&level, caps) &&
        level.max_content_light_level > 0) {
        return level.max_content_light_level / 100.0;
    }
    GstVideoMasteringDisplayInfo display;
    if (caps != nullptr && gst_video_mastering_display_info_from_caps(&display, caps) &&
        display.max_display_mastering_luminance > 0) {
        return display.max_display_mastering_luminance / 10000.0 / 100.0;
    }
    return 0;
}

} // namespace

PictureMaker::PictureMaker()
    : m_converter(makeExactConverter()), m_painter(makeExactConverter()),
      m_deep(makeExactConverter()) {
}

PictureMaker::~PictureMaker() = default;

QImage PictureMaker::pictureOf(gst::SamplePtr sample, GstVideoOrientationMethod orientation,
                               QImage& spare, bool& converted) {
    FrameLook look;
    look.orientation = orientation;
    look.signalPeak = sample ? signalPeakOf(gst_sample_get_caps(sample.get())) : 0;
    auto mapped = std::make_unique<gst::MappedFrame>(std::move(sample));
    converted = false;
    if (!mapped->isMapped()) {
        return {};
    }
    const GstVideoFrame& frame = mapped->frame();
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    if (GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_BGRx &&
        orientation == GST_VIDEO_ORIENTATION_IDENTITY) {
        const auto* pixels = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const auto stride = static_cast<qsizetype>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        return QImage(
            pixels, width, height, stride, QImage::Format_RGB32,
            [](void* owner) { delete static_cast<gst::MappedFrame*>(owner); }, mapped.release());
    }

    // A picture nobody else holds any more is written over: a fresh 8 MB block per 1080p
    // frame would cost more in page faults than the conversion itself.
    const QSize size = uprightSize(QSize(width, height), orientation);
    QImage picture = spare.isDetached() && spare.size() == size
                         ? std::exchange(spare, QImage())
                         : alignedPicture(size.width(), size.height());
    if (picture.isNull()) {
        return {};
    }
    const PictureMemory memory{picture.bits(), size.width(), size.height(), picture.bytesPerLine()};
    if (!m_converter->convert(frame, look, memory)) {
        return {};
    }
    converted = true;
    return picture;
}

bool PictureMaker::convertInto(gst::SamplePtr sample, GstVideoOrientationMethod orientation,
                               const PictureMemory& target) {
    FrameLook look;
    look.orientation = orientation;
    look.signalPeak = sample ? signalPeakOf(gst_sample_get_caps(sample.get())) : 0;
    const gst::MappedFrame mapped(std::move(sample));
    return mapped.isMapped() && target.bits != nullptr && target.width > 0 && target.height > 0 &&
           m_painter->convert(mapped.frame(), look, target);
}

QImage PictureMaker::deepPictureOf(gst::SamplePtr sample, GstVideoOrientationMethod orientation) {
    FrameLook look;
    look.orientation = orientation;
    look.signalPeak = sample ? signalPeakOf(gst_sample_get_caps(sample.get())) : 0;
    const gst::MappedFrame mapped(std::move(sample));
    if (!mapped.isMapped() || GST_VIDEO_FRAME_COMP_DEPTH(&mapped.frame(), 0) <= 8) {
        return {};
    }
    const GstVideoFrame& frame = mapped.frame();
    const QSize size = uprightSize(
        QSize(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame)), orientation);
    QImage picture = alignedPicture(size.width(), size.height(), QImage::Format_RGBX64);
    if (picture.isNull()) {
        return {};
    }
    const PictureMemory memory{picture.bits(), size.width(), size.height(), picture.bytesPerLine(),
                               16};
    return m_deep->convert(frame, look, memory) ? picture : QImage();
}

QImage FrameStore::newestPictureAtFilmDepth() {
    {
        std::lock_guard lock(m_mutex);
        if (m_newest) {
            QImage deep = m_maker.deepPictureOf(gst::refSample(m_newest.get()), orientation());
            if (!deep.isNull()) {
                return deep;
            }
        }
    }
    return newestPicture();
}

bool FrameStore::convertNewest(const PictureMemory& target) {
    // Converted outside the lock, on a reference of our own: the streaming thread stores the
    // next frame meanwhile instead of waiting for the conversion (10 ms a 4K frame), which
    // would make its frames late. Only Qt's thread uses the painter's converter.
    gst::SamplePtr newest = newestSample();
    if (!newest) {
        return false;
    }
    if (m_maker.convertInto(std::move(newest), orientation(), target)) {
        return true;
    }
    // What only GStreamer's converter takes, which writes the picture's own size: that
    // picture, as BGRx, scaled by the same conversion (repeated exactly at a whole multiple,
    // else filtered as any other frame).
    const QImage picture = newestPicture();
    if (picture.isNull()) {
        return false;
    }
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGRx, static_cast<guint>(picture.width()),
                              static_cast<guint>(picture.height()));
    const auto bytes = static_cast<gsize>(picture.sizeInBytes());
    const gst::BufferPtr buffer(gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                                            const_cast<uchar*>(picture.constBits()),
                                                            bytes, 0, bytes, nullptr, nullptr));
    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(picture.bytesPerLine())};
    gst_buffer_add_video_meta_full(buffer.get(), GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx,
                                   GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), 1,
                                   offsets, strides);
    const gst::CapsPtr caps(gst_video_info_to_caps(&info));
    gst::SamplePtr sample(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
    return m_maker.convertInto(std::move(sample), GST_VIDEO_ORIENTATION_IDENTITY, target);
}

// Streaming thread; under the lock, as all it does with the store's data.
GstPadProbeReturn FrameStore::readOrientation(GstPad*, GstPadProbeInfo* info, gpointer store) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    auto& frames = *static_cast<FrameStore*>(store);
    GstVideoOrientationMethod method = GST_VIDEO_ORIENTATION_IDENTITY;
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        if (!gst_video_orientation_from_tag(tags, &method)) {
            return GST_PAD_PROBE_OK;
        }
    } else if (GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START) {
        return GST_PAD_PROBE_OK;
    }
    std::lock_guard lock(frames.m_mutex);
    frames.m_orientation = method;
    return GST_PAD_PROBE_OK;
}

} // namespace media
