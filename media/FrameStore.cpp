#include "FrameStore.h"

#include <gst/video/video.h>

#include <QTransform>

#include <cstdlib>
#include <memory>

namespace media {

namespace {

// A picture whose rows start on 64-byte boundaries, as vector code likes them.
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

// The stored picture turned as the film's orientation tag says, for frames the exact converter
// does not take.
QImage turned(const QImage& stored, GstVideoOrientationMethod orientation) {
    switch (orientation) {
    case GST_VIDEO_ORIENTATION_90R:
        return stored.transformed(QTransform().rotate(90));
    case GST_VIDEO_ORIENTATION_180:
        return stored.transformed(QTransform().rotate(180));
    case GST_VIDEO_ORIENTATION_90L:
        return stored.transformed(QTransform().rotate(270));
    case GST_VIDEO_ORIENTATION_HORIZ:
        return stored.mirrored(true, false);
    case GST_VIDEO_ORIENTATION_VERT:
        return stored.mirrored(false, true);
    case GST_VIDEO_ORIENTATION_UL_LR:
        return stored.transformed(QTransform().rotate(90)).mirrored(true, false);
    case GST_VIDEO_ORIENTATION_UR_LL:
        return stored.transformed(QTransform().rotate(270)).mirrored(true, false);
    default:
        return stored;
    }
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

// GStreamer's general conversion, for the formats the exact converter does not take, into a
// BGRx picture of the frame's size. The converter is kept while the frames stay alike: making
// one costs about as much as a conversion.
bool PictureMaker::convertWithGstreamer(const GstVideoFrame& frame, QImage& picture) {
    // The converter wants everything but the format and layout as the frame's.
    GstVideoInfo info;
    gst_video_info_set_interlaced_format(
        &info, GST_VIDEO_FORMAT_BGRx, GST_VIDEO_INFO_INTERLACE_MODE(&frame.info),
        static_cast<guint>(picture.width()), static_cast<guint>(picture.height()));
    info.fps_n = frame.info.fps_n;
    info.fps_d = frame.info.fps_d;
    info.par_n = frame.info.par_n;
    info.par_d = frame.info.par_d;
    info.flags = frame.info.flags;
    GST_VIDEO_INFO_FIELD_ORDER(&info) = GST_VIDEO_INFO_FIELD_ORDER(&frame.info);
    GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) = static_cast<gint>(picture.bytesPerLine());
    GST_VIDEO_INFO_SIZE(&info) = static_cast<gsize>(picture.sizeInBytes());
    if (!m_converter || !gst_video_info_is_equal(&m_converterInput, &frame.info) ||
        !gst_video_info_is_equal(&m_converterOutput, &info)) {
        m_converterInput = frame.info;
        m_converterOutput = info;
        m_converter.reset(gst_video_converter_new(&m_converterInput, &m_converterOutput, nullptr));
    }
    const auto bytes = static_cast<gsize>(picture.sizeInBytes());
    const gst::BufferPtr buffer(gst_buffer_new_wrapped_full(
        static_cast<GstMemoryFlags>(0), picture.bits(), bytes, 0, bytes, nullptr, nullptr));
    gst::WritableFrame target(info, buffer.get());
    if (!target.isMapped() || !m_converter) {
        return false;
    }
    gst_video_converter_frame(m_converter.get(), &frame, &target.frame());
    return true;
}

PictureMaker::PictureMaker() = default;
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
    const QSize size = ExactConverter::uprightSize(width, height, orientation);
    QImage picture = spare.isDetached() && spare.size() == size
                         ? std::exchange(spare, QImage())
                         : alignedPicture(size.width(), size.height());
    if (picture.isNull()) {
        return {};
    }
    const PictureTarget target{picture.bits(), picture.bytesPerLine(), picture.width(),
                               picture.height()};
    if (!m_exact.convert(frame, look, target)) {
        // GStreamer's converter does not turn: the turned copy is made afterwards.
        QImage stored = orientation == GST_VIDEO_ORIENTATION_IDENTITY
                            ? std::move(picture)
                            : alignedPicture(width, height);
        if (stored.isNull() || !convertWithGstreamer(frame, stored)) {
            return {};
        }
        picture = turned(stored, orientation);
    }
    converted = true;
    return picture;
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
