#include "FrameStore.h"

#include <gst/video/video.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <memory>

namespace media {

namespace {

// libswscale's name for a YUV frame's colour matrix; 0 for one it does not know.
int swscaleMatrix(GstVideoColorMatrix matrix) {
    switch (matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT601:
        return SWS_CS_ITU601;
    case GST_VIDEO_COLOR_MATRIX_BT709:
        return SWS_CS_ITU709;
    case GST_VIDEO_COLOR_MATRIX_BT2020:
        return SWS_CS_BT2020;
    case GST_VIDEO_COLOR_MATRIX_FCC:
        return SWS_CS_FCC;
    case GST_VIDEO_COLOR_MATRIX_SMPTE240M:
        return SWS_CS_SMPTE240M;
    default:
        return 0;
    }
}

// A picture whose rows start on 64-byte boundaries, as libswscale's vector code wants them.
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

// GStreamer's general conversion, for what libswscale is not asked to do (interlaced frames,
// other formats), into a BGRx picture of the frame's size. The converter is kept while the
// frames stay alike: making one costs about as much as a conversion.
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

void PictureMaker::ContextDeleter::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

PictureMaker::PictureMaker() = default;
PictureMaker::~PictureMaker() = default;

bool PictureMaker::convertWithSwscale(const GstVideoFrame& frame, QImage& picture) {
    const GstVideoColorimetry& colours = GST_VIDEO_INFO_COLORIMETRY(&frame.info);
    const int matrix = swscaleMatrix(colours.matrix);
    if (GST_VIDEO_FRAME_FORMAT(&frame) != GST_VIDEO_FORMAT_I420 ||
        GST_VIDEO_INFO_IS_INTERLACED(&frame.info) || matrix == 0) {
        return false;
    }
    const int width = picture.width();
    const int height = picture.height();
    const bool fullRange = colours.range == GST_VIDEO_COLOR_RANGE_0_255;
    // Kept while frames keep their size and colours: making a context, or its colour tables,
    // costs more than a conversion. Not sws_getCachedContext: once its colours are set, a
    // context no longer matches its own parameters there, and the next call hands back a new
    // one with libswscale's default colours (BT.601, limited range).
    const ContextSetting setting{width, height, matrix, fullRange};
    if (!m_context || m_contextSetting != setting) {
        m_contextSetting.reset();
        m_context.reset(sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height,
                                       AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr));
        const int* coefficients = sws_getCoefficients(matrix);
        if (!m_context || sws_setColorspaceDetails(m_context.get(), coefficients, fullRange ? 1 : 0,
                                                   coefficients, 1, 0, 1 << 16, 1 << 16) < 0) {
            m_context.reset();
            return false;
        }
        m_contextSetting = setting;
    }
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
        planes[plane] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    }
    uint8_t* const target[4] = {picture.bits(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(picture.bytesPerLine()), 0, 0, 0};
    return sws_scale(m_context.get(), planes, strides, 0, height, target, targetStrides) == height;
}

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
    if (picture.isNull() ||
        (!convertWithSwscale(frame, picture) && !convertWithGstreamer(frame, picture))) {
        return {};
    }
    converted = true;
    return picture;
}

} // namespace media
