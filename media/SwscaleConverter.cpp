#include "FrameConverter.h"

#include "GstHandle.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <memory>
#include <optional>
#include <tuple>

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

struct ContextDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

class SwscaleConverter : public FrameConverter {
public:
    bool convert(const GstVideoFrame& frame, const PictureMemory& target) override {
        return convertWithSwscale(frame, target) || convertWithGstreamer(frame, target);
    }

private:
    bool convertWithSwscale(const GstVideoFrame& frame, const PictureMemory& target);
    bool convertWithGstreamer(const GstVideoFrame& frame, const PictureMemory& target);

    std::unique_ptr<SwsContext, ContextDeleter> m_context;
    // Sizes in and out, colour matrix and full range that m_context was set up for.
    using ContextSetting = std::tuple<int, int, int, int, int, bool>;
    std::optional<ContextSetting> m_contextSetting;
    gst::VideoConverterPtr m_converter;
    GstVideoInfo m_converterInput{};  // what m_converter converts from
    GstVideoInfo m_converterOutput{}; // and to
};

bool SwscaleConverter::convertWithSwscale(const GstVideoFrame& frame, const PictureMemory& target) {
    const GstVideoColorimetry& colours = GST_VIDEO_INFO_COLORIMETRY(&frame.info);
    const int matrix = swscaleMatrix(colours.matrix);
    if (GST_VIDEO_FRAME_FORMAT(&frame) != GST_VIDEO_FORMAT_I420 ||
        GST_VIDEO_INFO_IS_INTERLACED(&frame.info) || matrix == 0) {
        return false;
    }
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    // Kept while frames keep their size and colours: making a context, or its colour tables,
    // costs more than a conversion.
    m_context.reset(sws_getCachedContext(m_context.release(), width, height, AV_PIX_FMT_YUV420P,
                                         target.width, target.height, AV_PIX_FMT_BGR0, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr));
    if (!m_context) {
        return false;
    }
    const bool fullRange = colours.range == GST_VIDEO_COLOR_RANGE_0_255;
    // A new size makes a new context, with libswscale's default colours.
    const ContextSetting setting{width, height, target.width, target.height, matrix, fullRange};
    if (m_contextSetting != setting) {
        const int* coefficients = sws_getCoefficients(matrix);
        m_contextSetting.reset();
        if (sws_setColorspaceDetails(m_context.get(), coefficients, fullRange ? 1 : 0, coefficients,
                                     1, 0, 1 << 16, 1 << 16) < 0) {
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
    uint8_t* const targetPlanes[4] = {target.bits, nullptr, nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(target.bytesPerLine), 0, 0, 0};
    return sws_scale(m_context.get(), planes, strides, 0, height, targetPlanes, targetStrides) ==
           target.height;
}

// GStreamer's general conversion, for what libswscale is not asked to do (interlaced frames,
// other formats). The converter is kept while the frames stay alike: making one costs about
// as much as a conversion.
bool SwscaleConverter::convertWithGstreamer(const GstVideoFrame& frame,
                                            const PictureMemory& target) {
    // The converter wants everything but the format and layout as the frame's.
    GstVideoInfo info;
    gst_video_info_set_interlaced_format(
        &info, GST_VIDEO_FORMAT_BGRx, GST_VIDEO_INFO_INTERLACE_MODE(&frame.info),
        static_cast<guint>(target.width), static_cast<guint>(target.height));
    info.fps_n = frame.info.fps_n;
    info.fps_d = frame.info.fps_d;
    info.par_n = frame.info.par_n;
    info.par_d = frame.info.par_d;
    info.flags = frame.info.flags;
    const auto bytes = static_cast<gsize>(target.bytesPerLine * target.height);
    GST_VIDEO_INFO_FIELD_ORDER(&info) = GST_VIDEO_INFO_FIELD_ORDER(&frame.info);
    GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) = static_cast<gint>(target.bytesPerLine);
    GST_VIDEO_INFO_SIZE(&info) = bytes;
    if (!m_converter || !gst_video_info_is_equal(&m_converterInput, &frame.info) ||
        !gst_video_info_is_equal(&m_converterOutput, &info)) {
        m_converterInput = frame.info;
        m_converterOutput = info;
        m_converter.reset(gst_video_converter_new(&m_converterInput, &m_converterOutput, nullptr));
    }
    const gst::BufferPtr buffer(gst_buffer_new_wrapped_full(
        static_cast<GstMemoryFlags>(0), target.bits, bytes, 0, bytes, nullptr, nullptr));
    gst::WritableFrame written(info, buffer.get());
    if (!written.isMapped() || !m_converter) {
        return false;
    }
    gst_video_converter_frame(m_converter.get(), &frame, &written.frame());
    return true;
}

} // namespace

std::unique_ptr<FrameConverter> makeSwscaleConverter() {
    return std::make_unique<SwscaleConverter>();
}

} // namespace media
