/*
 * Converts a decoded video frame into picture memory of the wanted size and orientation. convert()
 * sends formats that takes() accepts to convertExactly and the others to a GStreamer converter
 * made on first need. convertExactly tries the fused conversion first, unless the route rules it
 * out, and otherwise runs a zimg graph for each pass of a plan. The fused conversion and the plan
 * are kept between frames and rebuilt when their key changes; no lock guards them, so a converter
 * serves one thread at a time.
 */
#include "ExactConverter.h"

#include "ExactFused.h"
#include "ExactPlan.h"

namespace media {

namespace {

// Both the first row's address and the distance between rows must be multiples of 32, so that each
// row starts on such a boundary. A stride of 736 passes; 720 leaves 16 over and fails.
bool aligned(const void* pointer, std::ptrdiff_t stride) {
    return reinterpret_cast<std::uintptr_t>(pointer) % 32 == 0 && stride % 32 == 0;
}

// zimg's source for one pass: the frame's own memory when zimg can read it as it is, else the
// plan's rows, which the unpacking callback fills to its liking. `direct` says which.
zimg_image_buffer_const sourceBuffer(const exact::Plan& plan, const exact::Pass& pass,
                                     std::size_t index, bool& direct) {
    const GstVideoFrame& frame = *pass.frame;
    // A plan whose source size differs from the pass's own needs its rows from the unpacking
    // callback.
    direct = plan.sourceWidth == pass.width && plan.sourceHeight[index] == plan.fieldHeight[index];
    zimg_image_buffer_const source{};
    source.version = ZIMG_API_VERSION;
    // Stops at the first plane that zimg cannot read in place. Planes already filled in are then
    // overwritten below, so the two kinds of memory are never mixed.
    for (int c = 0; c < plan.planes && direct; ++c) {
        const int component = plan.components[static_cast<std::size_t>(c)];
        if (component < 0) {
            continue;
        }
        const auto* data =
            exact::componentData(frame, component) +
            std::ptrdiff_t{pass.parity} * GST_VIDEO_FRAME_COMP_STRIDE(&frame, component);
        // With parity 1, a row step of 2 and a frame stride of 1920, reading starts 1920 bytes in
        // and moves on by 3840, which gives rows 1, 3, 5 and so on.
        const std::ptrdiff_t stride =
            std::ptrdiff_t{GST_VIDEO_FRAME_COMP_STRIDE(&frame, component)} * pass.rowStep;
        // Samples must lie side by side with their value in the low bits. The chroma of NV12
        // alternates between two components, and P010 keeps its 10 bits above 6 unused ones, so
        // both have to be unpacked.
        direct = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, component) == plan.bytesPerSample &&
                 GST_VIDEO_FORMAT_INFO_SHIFT(plan.format, component) == 0 && aligned(data, stride);
        source.plane[c].data = data;
        source.plane[c].stride = stride;
        // Says that the whole plane is in memory. The plan's own rows use inputMask instead, which
        // lets zimg reuse a few rows in turn.
        source.plane[c].mask = ZIMG_BUFFER_MAX;
    }
    if (!direct) {
        for (int c = 0; c < plan.planes; ++c) {
            source.plane[c].data = plan.inputRows[static_cast<std::size_t>(c)].get();
            source.plane[c].stride = plan.inputStride;
            source.plane[c].mask = plan.inputMask;
        }
    }
    return source;
}

} // namespace

ExactConverter::ExactConverter(Route route) : m_route(route) {
}
// Defined here, where the includes above give the full types that m_plan and m_fused delete.
ExactConverter::~ExactConverter() = default;

bool ExactConverter::takes(const GstVideoInfo& info) {
    const GstVideoFormatInfo* format = info.finfo;
    if (format == nullptr || GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_UNKNOWN ||
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_ENCODED ||
        GST_VIDEO_FORMAT_INFO_IS_COMPLEX(format) || GST_VIDEO_FORMAT_INFO_IS_TILED(format) ||
        GST_VIDEO_FORMAT_INFO_HAS_PALETTE(format) ||
        GST_VIDEO_INFO_INTERLACE_MODE(&info) == GST_VIDEO_INTERLACE_MODE_ALTERNATE ||
        (GST_VIDEO_FORMAT_INFO_BITS(format) > 8 && !GST_VIDEO_FORMAT_INFO_IS_LE(format))) {
        return false;
    }
    // The first component sets the depth that the others must share. A 10-bit sample shifted by 6
    // just fits its two bytes (6 + 10 = 16), while RGB16 with its 5 and 6 bits is refused.
    const int depth = GST_VIDEO_FORMAT_INFO_DEPTH(format, 0);
    for (guint c = 0; c < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format); ++c) {
        const int bytes = GST_VIDEO_FORMAT_INFO_DEPTH(format, c) > 8 ? 2 : 1;
        // Every sample at least a byte of its own, at one depth, 8 bits or more.
        if (GST_VIDEO_FORMAT_INFO_DEPTH(format, c) != static_cast<guint>(depth) ||
            GST_VIDEO_FORMAT_INFO_PSTRIDE(format, c) < bytes || depth < 8 || depth > 16 ||
            GST_VIDEO_FORMAT_INFO_SHIFT(format, c) + static_cast<guint>(depth) >
                static_cast<guint>(bytes) * 8) {
            return false;
        }
    }
    // The subsampling values are shifts: 1 halves the chroma size and 2 quarters it.
    return GST_VIDEO_FORMAT_INFO_W_SUB(format, 1) <= 2 &&
           GST_VIDEO_FORMAT_INFO_H_SUB(format, 1) <= 2 &&
           (GST_VIDEO_FORMAT_INFO_IS_YUV(format) || GST_VIDEO_FORMAT_INFO_IS_RGB(format) ||
            GST_VIDEO_FORMAT_INFO_IS_GRAY(format));
}

// A stored 1920x1080 picture that is turned sideways gives 1080x1920; other orientations keep the
// size.
QSize uprightSize(QSize stored, GstVideoOrientationMethod orientation) {
    return exact::turnsSideways(orientation) ? stored.transposed() : stored;
}

std::unique_ptr<FrameConverter> makeExactConverter() {
    return std::make_unique<ExactConverter>();
}

// The choice depends on the format alone: when convertExactly fails on a format it takes, the
// result is false and the fallback is not tried.
bool ExactConverter::convert(const GstVideoFrame& frame, const FrameLook& look,
                             const PictureMemory& target) {
    if (takes(frame.info)) {
        return convertExactly(frame, look, target);
    }
    if (!m_fallback) {
        m_fallback = makeGstreamerConverter();
    }
    return m_fallback->convert(frame, look, target);
}

bool ExactConverter::convertExactly(const GstVideoFrame& frame, const FrameLook& look,
                                    const PictureMemory& target) {
    const GstVideoInfo& info = frame.info;
    if (!takes(info) || target.bits == nullptr || target.width <= 0 || target.height <= 0 ||
        (target.componentBits != 8 && target.componentBits != 16)) {
        return false;
    }
    // Holds the settings that a kept conversion is compared by. A new setting that affects the
    // conversion must be added here too, or frames would go on using the one built for the old
    // value.
    exact::PlanKey key;
    key.format = GST_VIDEO_INFO_FORMAT(&info);
    key.width = GST_VIDEO_INFO_WIDTH(&info);
    key.height = GST_VIDEO_INFO_HEIGHT(&info);
    key.colorimetry = info.colorimetry;
    key.chromaSite = info.chroma_site;
    // Each field's chroma lies in its own rows only where chroma rows are shared.
    key.fields = GST_VIDEO_FRAME_IS_INTERLACED(&frame) && GST_VIDEO_INFO_IS_YUV(&info) &&
                 GST_VIDEO_FORMAT_INFO_H_SUB(info.finfo, 1) == 1 && key.height >= 4;
    key.targetWidth = target.width;
    key.targetHeight = target.height;
    key.orientation = look.orientation;
    key.signalPeak = look.signalPeak;
    key.outputBits = target.componentBits;
    // A false from the fused conversion is final; zimg is not tried after it.
    if (m_route != Route::Zimg && exact::FusedConversion::takes(info, key)) {
        if (!m_fused || !(m_fused->key() == key)) {
            m_fused = std::make_unique<exact::FusedConversion>(info, key);
        }
        return m_fused->convert(frame, target);
    }
    if (m_route == Route::Fused) {
        return false;
    }
    if (!m_plan || !(m_plan->key == key)) {
        // The old plan is released before the new one is built, so the two never take up memory
        // together. If the build fails, m_plan stays empty and the next frame tries again.
        m_plan.reset();
        auto plan = std::make_unique<Plan>();
        if (!plan->build(info, key)) {
            return false;
        }
        m_plan = std::move(plan);
    }
    const Plan& plan = *m_plan;

    for (int p = 0; p < plan.passes; ++p) {
        const auto index = static_cast<std::size_t>(p);
        // A single pass gets 0, 1, 0 for the row values and covers all rows. With two passes the
        // first gets 0, 2, 0 and the second 1, 2, 1, so each takes every other row from its own
        // start.
        exact::Pass pass{&plan,
                         &frame,
                         &target,
                         exact::placementFor(key.orientation, plan.storedWidth, plan.storedHeight,
                                             target.bytesPerLine, plan.pixelBytes),
                         plan.passes == 1 ? 0 : p,
                         plan.passes,
                         plan.passes == 1 ? 0 : p,
                         key.width};
        bool direct = true;
        const zimg_image_buffer_const source = sourceBuffer(plan, pass, index, direct);
        zimg_image_buffer output{};
        output.version = ZIMG_API_VERSION;
        // zimg writes into the plan's rows, not the target; packRows carries them over from there.
        for (int c = 0; c < 3; ++c) {
            output.plane[c].data = plan.outputRows[static_cast<std::size_t>(c)].get();
            output.plane[c].stride = plan.outputStride;
            output.plane[c].mask = plan.outputMask;
        }
        // Without an unpacking callback zimg reads the source planes as they are. Both callbacks
        // get the pass as their user data, so it has to live until this call returns. After a
        // failure the target may already hold part of the picture.
        if (zimg_filter_graph_process(plan.graphs[index].get(), &source, &output,
                                      plan.scratch.get(), direct ? nullptr : &exact::unpackRows,
                                      &pass, &exact::packRows, &pass) != ZIMG_ERROR_SUCCESS) {
            return false;
        }
    }
    return true;
}

} // namespace media
