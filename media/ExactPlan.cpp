/*
 * Works out how zimg is to convert one kind of frame to RGB, and allocates what that needs, before
 * any pixel is touched. A plan is built from a GstVideoInfo and a PlanKey: the frame's layout
 * comes first, then the sizes on both sides of zimg, then one filter graph per pass, and last the
 * row buffers, whose depth the graphs dictate. Each step reads fields that the earlier ones left
 * in the plan, so their order is fixed. The small colour and siting helpers at the top are shared
 * with the fused conversion, which has to read a frame's colorimetry just as the graphs do.
 */
#include "ExactPlan.h"

#include <algorithm>

namespace media {

namespace exact {

// The size is rounded up because aligned_alloc wants a multiple of the alignment, and raised to at
// least 1 so that a request for nothing still gets a real block. Null therefore means that memory
// ran out, which callers test for. The bytes are not cleared.
AlignedBlock alignedBlock(std::size_t bytes) {
    return AlignedBlock(static_cast<std::uint8_t*>(
        std::aligned_alloc(kAlignment, roundUp(std::max<std::size_t>(bytes, 1), kAlignment))));
}

// Compared field by field, so a field added to PlanKey must be added here too, or keys that differ
// in it would pass for equal.
bool PlanKey::operator==(const PlanKey& other) const {
    return format == other.format && width == other.width && height == other.height &&
           gst_video_colorimetry_is_equal(&colorimetry, &other.colorimetry) &&
           chromaSite == other.chromaSite && fields == other.fields &&
           targetWidth == other.targetWidth && targetHeight == other.targetHeight &&
           orientation == other.orientation && signalPeak == other.signalPeak &&
           outputBits == other.outputBits;
}

// The two diagonal flips count as well as the quarter turns: all four swap width and height, which
// fitTarget has to undo.
bool turnsSideways(GstVideoOrientationMethod orientation) {
    return orientation == GST_VIDEO_ORIENTATION_90R || orientation == GST_VIDEO_ORIENTATION_90L ||
           orientation == GST_VIDEO_ORIENTATION_UL_LR || orientation == GST_VIDEO_ORIENTATION_UR_LL;
}

zimg_matrix_coefficients_e zimgMatrix(const GstVideoInfo& info) {
    switch (info.colorimetry.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT709:
        return ZIMG_MATRIX_BT709;
    case GST_VIDEO_COLOR_MATRIX_BT601:
        return ZIMG_MATRIX_ST170_M;
    case GST_VIDEO_COLOR_MATRIX_BT2020:
        return ZIMG_MATRIX_BT2020_NCL;
    case GST_VIDEO_COLOR_MATRIX_FCC:
        return ZIMG_MATRIX_FCC;
    case GST_VIDEO_COLOR_MATRIX_SMPTE240M:
        return ZIMG_MATRIX_ST240_M;
    default: // as GStreamer assumes for a film that says nothing
        // Judged by the whole frame's height, even when its fields are converted apart: 1280x720
        // gets BT.709, 720x576 gets BT.601.
        return GST_VIDEO_INFO_HEIGHT(&info) >= 720 ? ZIMG_MATRIX_BT709 : ZIMG_MATRIX_ST170_M;
    }
}

// Unknown is taken as MPEG-2's left: the siting of H.264, HEVC, VP9, AV1 and ProRes alike.
zimg_chroma_location_e zimgChromaLocation(GstVideoChromaSite site) {
    // Unknown has no flag set, so without this return the tests below would take it for centred.
    if (site == GST_VIDEO_CHROMA_SITE_UNKNOWN) {
        return ZIMG_CHROMA_LEFT;
    }
    const bool left = (site & GST_VIDEO_CHROMA_SITE_H_COSITED) != 0;
    const bool top = (site & GST_VIDEO_CHROMA_SITE_V_COSITED) != 0;
    return left ? (top ? ZIMG_CHROMA_TOP_LEFT : ZIMG_CHROMA_LEFT)
                : (top ? ZIMG_CHROMA_TOP : ZIMG_CHROMA_CENTER);
}

// An HDR film: its light, not its signal, is what the picture shows.
bool highDynamicRange(const GstVideoInfo& info) {
    // PQ and HLG. These set toneMapping in a plan, and FusedConversion::takes turns them down.
    return info.colorimetry.transfer == GST_VIDEO_TRANSFER_SMPTE2084 ||
           info.colorimetry.transfer == GST_VIDEO_TRANSFER_ARIB_STD_B67;
}

namespace {

// One component of the frame (Y, U, V, A or R, G, B, A) as zimg's planes want it: which of
// GStreamer's components feeds zimg's plane p.
std::array<int, 4> componentsOf(const GstVideoFormatInfo* format) {
    if (GST_VIDEO_FORMAT_INFO_IS_YUV(format)) {
        return {GST_VIDEO_COMP_Y, GST_VIDEO_COMP_U, GST_VIDEO_COMP_V, GST_VIDEO_COMP_A};
    }
    if (GST_VIDEO_FORMAT_INFO_IS_RGB(format)) {
        return {GST_VIDEO_COMP_R, GST_VIDEO_COMP_G, GST_VIDEO_COMP_B, GST_VIDEO_COMP_A};
    }
    // Grey: -1 marks a plane of zimg's that no component of the frame feeds.
    return {GST_VIDEO_COMP_Y, -1, -1, GST_VIDEO_COMP_A};
}

// The frame (or one of its fields) as zimg reads it.
zimg_image_format sourceFormat(const Plan& plan, const GstVideoInfo& info, int pass) {
    const auto index = static_cast<std::size_t>(pass);
    const bool yuv = GST_VIDEO_FORMAT_INFO_IS_YUV(plan.format);
    zimg_image_format source;
    zimg_image_format_default(&source, ZIMG_API_VERSION);
    // The padded size, since zimg wants dimensions that its chroma subsampling divides; the active
    // region below takes the padding out again when scaling.
    source.width = static_cast<unsigned>(plan.sourceWidth);
    source.height = static_cast<unsigned>(plan.sourceHeight[index]);
    source.pixel_type = plan.bytesPerSample == 2 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    source.depth = static_cast<unsigned>(plan.depth);
    source.subsample_w = static_cast<unsigned>(plan.subsampleW);
    source.subsample_h = static_cast<unsigned>(plan.subsampleH);
    source.color_family = yuv                                         ? ZIMG_COLOR_YUV
                          : GST_VIDEO_FORMAT_INFO_IS_RGB(plan.format) ? ZIMG_COLOR_RGB
                                                                      : ZIMG_COLOR_GREY;
    source.matrix_coefficients = yuv                                     ? zimgMatrix(info)
                                 : source.color_family == ZIMG_COLOR_RGB ? ZIMG_MATRIX_RGB
                                                                         : ZIMG_MATRIX_UNSPECIFIED;
    // An unstated range means full for RGB but limited for YUV, so RGB is asked whether it is
    // explicitly 16..235 and YUV whether it is explicitly 0..255.
    const bool fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255 ||
                           (source.color_family == ZIMG_COLOR_RGB &&
                            info.colorimetry.range != GST_VIDEO_COLOR_RANGE_16_235);
    source.pixel_range = fullRange ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    source.chroma_location = zimgChromaLocation(plan.key.chromaSite);
    source.field_parity = plan.passes == 1 ? ZIMG_FIELD_PROGRESSIVE
                          : pass == 0      ? ZIMG_FIELD_TOP
                                           : ZIMG_FIELD_BOTTOM;
    source.alpha = plan.planes == 4 ? ZIMG_ALPHA_STRAIGHT : ZIMG_ALPHA_NONE;
    if (plan.toneMapping) {
        source.transfer_characteristics = info.colorimetry.transfer == GST_VIDEO_TRANSFER_SMPTE2084
                                              ? ZIMG_TRANSFER_ST2084
                                              : ZIMG_TRANSFER_ARIB_B67;
        source.color_primaries = ZIMG_PRIMARIES_UNSPECIFIED;
    }
    // When zimg scales, only the true picture may be stretched over the output. A 4:2:0 frame 853
    // wide is handed over as 854, and without this region the padding column would be blended into
    // the right edge. At a whole multiple zimg does not scale, and the padding merely comes out as
    // extra pixels.
    if (!plan.whole) {
        source.active_region.width = plan.key.width;
        source.active_region.height = plan.fieldHeight[index];
    }
    return source;
}

// The picture zimg writes for that pass: RGB levels of the target's depth, or for HDR linear
// light.
zimg_image_format outputFormat(const Plan& plan, const zimg_image_format& source, int pass) {
    const auto index = static_cast<std::size_t>(pass);
    zimg_image_format output;
    zimg_image_format_default(&output, ZIMG_API_VERSION);
    // For a whole multiple the output is exactly the padded source size, so that zimg resamples no
    // luma; the repeating is left to repeatX and repeatY.
    output.width = static_cast<unsigned>(plan.whole ? plan.sourceWidth : plan.storedWidth);
    output.height =
        static_cast<unsigned>(plan.whole ? plan.sourceHeight[index] : plan.outputHeight[index]);
    const bool sixteenBits = plan.key.outputBits == 16;
    output.pixel_type = sixteenBits ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    output.depth = sixteenBits ? 16 : 8;
    output.color_family = ZIMG_COLOR_RGB;
    output.matrix_coefficients = ZIMG_MATRIX_RGB;
    output.pixel_range = ZIMG_RANGE_FULL;
    output.field_parity = source.field_parity;
    // No alpha: zimg composes the picture onto black (premultiplies) and drops it.
    output.alpha = ZIMG_ALPHA_NONE;
    // Overrides the integer format set above: the tone map needs unrounded light, and levels of
    // the target's depth are made only after it.
    if (plan.toneMapping) {
        output.pixel_type = ZIMG_PIXEL_FLOAT;
        output.depth = 32;
        output.transfer_characteristics = ZIMG_TRANSFER_LINEAR;
    }
    return output;
}

} // namespace

} // namespace exact

using exact::alignedBlock;
using exact::kAlignment;
using exact::roundUp;

// The frame's layout: its components, their subsampling and depth, and its passes.
void ExactConverter::Plan::describeFrame(const GstVideoInfo& info) {
    format = info.finfo;
    components = exact::componentsOf(format);
    const bool yuv = GST_VIDEO_FORMAT_INFO_IS_YUV(format);
    const bool alpha = GST_VIDEO_FORMAT_INFO_HAS_ALPHA(format);
    planes = alpha ? 4 : 3;
    if (!alpha) {
        components[3] = -1;
    }
    // These are shifts, not divisors: 4:2:0 gives 1 and 1, 4:2:2 gives 1 and 0.
    subsampleW = yuv ? GST_VIDEO_FORMAT_INFO_W_SUB(format, GST_VIDEO_COMP_U) : 0;
    subsampleH = yuv ? GST_VIDEO_FORMAT_INFO_H_SUB(format, GST_VIDEO_COMP_U) : 0;
    depth = GST_VIDEO_FORMAT_INFO_DEPTH(format, 0);
    bytesPerSample = depth > 8 ? 2 : 1;
    passes = key.fields ? 2 : 1;
    // Rounded up to whole chroma samples: 853 with a shift of 1 becomes 854, while a shift of 0
    // leaves the width alone.
    sourceWidth = static_cast<int>(
        roundUp(static_cast<std::size_t>(key.width), std::size_t{1} << subsampleW));
}

// The stored picture the target shows, turned back: a whole multiple of the frame repeats
// its pixels; any other size is zimg's to scale.
void ExactConverter::Plan::fitTarget() {
    const bool sideways = exact::turnsSideways(key.orientation);
    storedWidth = sideways ? key.targetHeight : key.targetWidth;
    storedHeight = sideways ? key.targetWidth : key.targetHeight;
    // Both directions must divide evenly, though not by the same factor: 1920x1080 shown at
    // 3840x1080 repeats 2 by 1. The key's width and height must not be zero here.
    whole = storedWidth % key.width == 0 && storedHeight % key.height == 0;
    repeatX = whole ? storedWidth / key.width : 1;
    repeatY = whole ? storedHeight / key.height : 1;
    outputWidth = whole ? key.width : storedWidth;
    for (int p = 0; p < passes; ++p) {
        const auto pass = static_cast<std::size_t>(p);
        // The top field has the extra row of an odd height: 5 rows split into (5 - 0 + 1) / 2 = 3
        // and (5 - 1 + 1) / 2 = 2. So pass 0 is never the shorter one, which allocateRows relies
        // on when it sizes by index 0.
        fieldHeight[pass] = passes == 1 ? key.height : (key.height - p + 1) / 2;
        sourceHeight[pass] = static_cast<int>(
            roundUp(static_cast<std::size_t>(fieldHeight[pass]), std::size_t{1} << subsampleH));
        const int totalOutput = whole ? key.height : storedHeight;
        outputHeight[pass] = passes == 1 ? totalOutput : (totalOutput - p + 1) / 2;
    }
}

// A graph for each pass, and the scratch memory and rows of buffering the largest wants.
bool ExactConverter::Plan::buildGraphs(const GstVideoInfo& info, unsigned& inputLines,
                                       unsigned& outputLines) {
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.nominal_peak_luminance = 100;
    // FusedConversion reproduces bilinear chroma taps and plain rounding to the nearest level, so
    // another filter or a dither here would make its pictures differ from zimg's.
    params.resample_filter = ZIMG_RESIZE_BILINEAR;
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    params.dither_type = ZIMG_DITHER_NONE;
    // zimg's widest kernels where the processor has them (AVX-512): a fifth less time a frame
    // than its default AVX2 ones at 720p, a tenth at 1080p, the same results within the
    // exact-pixels tests' bounds. Processors without them get the AVX2 ones.
    params.cpu_type = ZIMG_CPU_AUTO_64B;

    // One scratch block of the largest size serves both passes, so they cannot run at the same
    // time.
    std::size_t scratchSize = 0;
    for (int p = 0; p < passes; ++p) {
        const auto pass = static_cast<std::size_t>(p);
        const zimg_image_format source = exact::sourceFormat(*this, info, p);
        const zimg_image_format output = exact::outputFormat(*this, source, p);
        graphs[pass].reset(zimg_filter_graph_build(&source, &output, &params));
        if (!graphs[pass]) {
            return false;
        }
        std::size_t size = 0;
        unsigned in = 0;
        unsigned out = 0;
        if (zimg_filter_graph_get_tmp_size(graphs[pass].get(), &size) != ZIMG_ERROR_SUCCESS ||
            zimg_filter_graph_get_input_buffering(graphs[pass].get(), &in) != ZIMG_ERROR_SUCCESS ||
            zimg_filter_graph_get_output_buffering(graphs[pass].get(), &out) !=
                ZIMG_ERROR_SUCCESS) {
            return false;
        }
        scratchSize = std::max(scratchSize, size);
        inputLines = std::max(inputLines, in);
        outputLines = std::max(outputLines, out);
    }
    scratch = alignedBlock(scratchSize);
    return scratch != nullptr;
}

// The rows zimg reads from and writes into, as many as its buffering needs.
bool ExactConverter::Plan::allocateRows(unsigned inputLines, unsigned outputLines) {
    inputMask = zimg_select_buffer_mask(inputLines);
    // The mask is a power of two less one, and row i lives at i & mask: a need of 5 lines gives
    // mask 7 and 8 rows. ZIMG_BUFFER_MAX means no wrapping, so the whole field must fit; its bits
    // are all set, and adding 1 would give 0 rows.
    const int inputRowCount =
        inputMask == ZIMG_BUFFER_MAX ? sourceHeight[0] : static_cast<int>(inputMask) + 1;
    inputStride = static_cast<std::ptrdiff_t>(
        roundUp(static_cast<std::size_t>(sourceWidth) * static_cast<std::size_t>(bytesPerSample),
                kAlignment));
    // Chroma planes get rows as wide as luma's, more than subsampled ones fill, so one stride
    // serves all planes.
    for (int p = 0; p < planes; ++p) {
        inputRows[static_cast<std::size_t>(p)] = alignedBlock(
            static_cast<std::size_t>(inputStride) * static_cast<std::size_t>(inputRowCount));
    }
    outputMask = zimg_select_buffer_mask(outputLines);
    // The width zimg really writes, padding included, which can exceed outputWidth; sizing by
    // outputWidth would let it write past a row's end.
    const int zimgOutputWidth = whole ? sourceWidth : storedWidth;
    // At a whole multiple zimg writes the padded height, so a 4:2:0 frame of 5 rows needs 6 here
    // although outputHeight is 5.
    const int outputRowCount = outputMask == ZIMG_BUFFER_MAX
                                   ? std::max(outputHeight[0], sourceHeight[0])
                                   : static_cast<int>(outputMask) + 1;
    const std::size_t levelBytes = key.outputBits == 16 ? 2 : 1;
    const std::size_t outputBytes = toneMapping ? sizeof(float) : levelBytes;
    outputStride = static_cast<std::ptrdiff_t>(
        roundUp(static_cast<std::size_t>(zimgOutputWidth) * outputBytes, kAlignment));
    for (auto& rows : outputRows) {
        rows = alignedBlock(static_cast<std::size_t>(outputStride) *
                            static_cast<std::size_t>(outputRowCount));
    }
    // A single row for each colour, used only between tone mapping and packing; otherwise zimg's
    // own rows already hold levels.
    for (auto& rows : levelRows) {
        rows = toneMapping ? alignedBlock(static_cast<std::size_t>(zimgOutputWidth) * levelBytes)
                           : nullptr;
    }
    pixelBytes = key.outputBits == 16 ? 8 : 4;
    packedRow = alignedBlock(static_cast<std::size_t>(zimgOutputWidth) *
                             static_cast<std::size_t>(pixelBytes));
    return packedRow && inputRows[0] && outputRows[0] && outputRows[1] && outputRows[2];
}

// Both arguments must describe the same frame: sizes are taken from the key, format and
// colorimetry from info. On false the plan may be half filled and must not be used.
bool ExactConverter::Plan::build(const GstVideoInfo& info, const exact::PlanKey& wanted) {
    key = wanted;
    describeFrame(info);
    fitTarget();
    toneMapping = exact::highDynamicRange(info);
    if (toneMapping) {
        exact::prepareToneMap(*this, info, key.signalPeak);
    }
    // Start at zero because buildGraphs only raises them, to the most that any pass needs;
    // allocateRows must not run before they are final.
    unsigned inputLines = 0;
    unsigned outputLines = 0;
    return buildGraphs(info, inputLines, outputLines) && allocateRows(inputLines, outputLines);
}

} // namespace media
