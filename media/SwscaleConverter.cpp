#include "FrameConverter.h"

#include "GstHandle.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QSize>

#include <cstdlib>
#include <memory>
#include <optional>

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

// A libswscale context, kept while it converts alike: making one, or its colour tables, costs
// more than a conversion. Made anew, never through sws_getCachedContext, which hands back a
// fresh context with libswscale's default colours once the colours were set.
class Context {
public:
    // A context from `format` at `size` to BGRx at `targetSize`, scaled bilinearly; a YUV
    // format read with `matrix` (0 for RGB) and `fullRange`. Null when libswscale refuses.
    SwsContext* get(AVPixelFormat format, QSize size, QSize targetSize, int matrix,
                    bool fullRange) {
        const Setting setting{format, size, targetSize, matrix, fullRange};
        if (m_context && m_setting == setting) {
            return m_context.get();
        }
        m_setting.reset();
        m_context.reset(sws_getContext(size.width(), size.height(), format, targetSize.width(),
                                       targetSize.height(), AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr));
        if (!m_context) {
            return nullptr;
        }
        if (matrix != 0) {
            const int* coefficients = sws_getCoefficients(matrix);
            if (sws_setColorspaceDetails(m_context.get(), coefficients, fullRange ? 1 : 0,
                                         coefficients, 1, 0, 1 << 16, 1 << 16) < 0) {
                m_context.reset();
                return nullptr;
            }
        }
        m_setting = setting;
        return m_context.get();
    }

private:
    struct Setting {
        AVPixelFormat format;
        QSize size;
        QSize targetSize;
        int matrix;
        bool fullRange;
        bool operator==(const Setting&) const = default;
    };
    std::unique_ptr<SwsContext, ContextDeleter> m_context;
    std::optional<Setting> m_setting;
};

bool scale(SwsContext* context, const uint8_t* const planes[4], const int strides[4], int height,
           const PictureMemory& target) {
    uint8_t* const targetPlanes[4] = {target.bits, nullptr, nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(target.bytesPerLine), 0, 0, 0};
    return context != nullptr && sws_scale(context, planes, strides, 0, height, targetPlanes,
                                           targetStrides) == target.height;
}

class SwscaleConverter : public FrameConverter {
public:
    bool convert(const GstVideoFrame& frame, const PictureMemory& target) override {
        if (convertWithSwscale(frame, target)) {
            return true;
        }
        const QSize size(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
        if (size == QSize(target.width, target.height)) {
            return convertWithGstreamer(frame, target);
        }
        // GStreamer's converter would scale by a filter of its own: the frame is converted at
        // its size and scaled by libswscale, as every other frame is.
        if (m_unscaled.width != size.width() || m_unscaled.height != size.height()) {
            const auto stride = static_cast<qsizetype>(size.width()) * 4;
            m_unscaledBlock.reset(static_cast<uchar*>(std::aligned_alloc(
                64, static_cast<size_t>((stride * size.height() + 63) / 64 * 64))));
            m_unscaled = {m_unscaledBlock.get(), size.width(), size.height(), stride};
            if (!m_unscaledBlock) {
                m_unscaled = {};
                return false;
            }
        }
        const uint8_t* const planes[4] = {m_unscaled.bits, nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(m_unscaled.bytesPerLine), 0, 0, 0};
        return convertWithGstreamer(frame, m_unscaled) &&
               scale(m_scaler.get(AV_PIX_FMT_BGR0, size, {target.width, target.height}, 0, true),
                     planes, strides, size.height(), target);
    }

private:
    bool convertWithSwscale(const GstVideoFrame& frame, const PictureMemory& target);
    bool convertWithGstreamer(const GstVideoFrame& frame, const PictureMemory& target);

    struct FreeDeleter {
        void operator()(uchar* block) const { std::free(block); }
    };

    Context m_context; // I420 to BGRx
    Context m_scaler;  // BGRx to BGRx of another size
    // The frame at its own size, for GStreamer's converter to write and libswscale to scale.
    std::unique_ptr<uchar, FreeDeleter> m_unscaledBlock;
    PictureMemory m_unscaled;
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
    const QSize size(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
        planes[plane] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    }
    return scale(m_context.get(AV_PIX_FMT_YUV420P, size, {target.width, target.height}, matrix,
                               colours.range == GST_VIDEO_COLOR_RANGE_0_255),
                 planes, strides, size.height(), target);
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
