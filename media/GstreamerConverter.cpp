#include "FrameConverter.h"

#include "GstHandle.h"

#include <QImage>
#include <QTransform>

#include <cstring>

namespace media {

namespace {

// The stored picture turned as the film's orientation tag says.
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

// GStreamer's general conversion, for what the exact one does not take (packed 10-bit, tiled,
// palette formats). The converter is kept while the frames stay alike: making one costs about
// as much as a conversion. It does not turn: a turned film's frame is converted as stored,
// then turned by Qt.
class GstreamerConverter : public FrameConverter {
public:
    bool convert(const GstVideoFrame& frame, const FrameLook& look,
                 const PictureMemory& target) override {
        const QSize stored(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
        // BGRx only: a frame that only GStreamer converts gives a picture of 8 bits.
        if (target.componentBits != 8 ||
            QSize(target.width, target.height) != uprightSize(stored, look.orientation)) {
            return false;
        }
        if (look.orientation == GST_VIDEO_ORIENTATION_IDENTITY) {
            return convertStored(frame, target);
        }
        QImage picture(stored, QImage::Format_RGB32);
        if (picture.isNull() || !convertStored(frame, {picture.bits(), picture.width(),
                                                       picture.height(), picture.bytesPerLine()})) {
            return false;
        }
        const QImage upright =
            turned(picture, look.orientation).convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < target.height; ++y) {
            std::memcpy(target.bits + y * target.bytesPerLine, upright.constScanLine(y),
                        static_cast<size_t>(target.width) * 4);
        }
        return true;
    }

private:
    bool convertStored(const GstVideoFrame& frame, const PictureMemory& target) {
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
            m_converter.reset(
                gst_video_converter_new(&m_converterInput, &m_converterOutput, nullptr));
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

    gst::VideoConverterPtr m_converter;
    GstVideoInfo m_converterInput{};  // what m_converter converts from
    GstVideoInfo m_converterOutput{}; // and to
};

} // namespace

std::unique_ptr<FrameConverter> makeGstreamerConverter() {
    return std::make_unique<GstreamerConverter>();
}

} // namespace media
