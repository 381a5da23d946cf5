#include "ExactConverter.h"

#include <zimg.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace media {

namespace {

// zimg's vector code wants its rows on 32-byte boundaries; 64 costs nothing more.
constexpr std::size_t kAlignment = 64;

std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
using AlignedBlock = std::unique_ptr<std::uint8_t, FreeDeleter>;

AlignedBlock alignedBlock(std::size_t bytes) {
    return AlignedBlock(static_cast<std::uint8_t*>(
        std::aligned_alloc(kAlignment, roundUp(std::max<std::size_t>(bytes, 1), kAlignment))));
}

struct GraphDeleter {
    void operator()(zimg_filter_graph* graph) const { zimg_filter_graph_free(graph); }
};
using GraphPtr = std::unique_ptr<zimg_filter_graph, GraphDeleter>;

bool aligned(const void* pointer, std::ptrdiff_t stride) {
    return reinterpret_cast<std::uintptr_t>(pointer) % 32 == 0 && stride % 32 == 0;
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
        return GST_VIDEO_INFO_HEIGHT(&info) >= 720 ? ZIMG_MATRIX_BT709 : ZIMG_MATRIX_ST170_M;
    }
}

// Unknown is taken as MPEG-2's left: the siting of H.264, HEVC, VP9, AV1 and ProRes alike.
zimg_chroma_location_e zimgChromaLocation(GstVideoChromaSite site) {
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
    return info.colorimetry.transfer == GST_VIDEO_TRANSFER_SMPTE2084 ||
           info.colorimetry.transfer == GST_VIDEO_TRANSFER_ARIB_STD_B67;
}

// John Hable's filmic curve ("Filmic Tonemapping Operators", 2010), with the constants of
// ffmpeg's tonemap filter.
float hable(float x) {
    constexpr float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, f = 0.30f;
    return (x * (x * a + b * c) + d * e) / (x * (x * a + b) + d * f) - e / f;
}

using Matrix3 = std::array<double, 9>;

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 product{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            for (int k = 0; k < 3; ++k) {
                product[row * 3 + column] += a[row * 3 + k] * b[k * 3 + column];
            }
        }
    }
    return product;
}

Matrix3 inverse(const Matrix3& m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
            (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
            (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
            (m[0] * m[4] - m[1] * m[3]) / det};
}

// Linear RGB of these primaries to CIE XYZ.
Matrix3 toXyz(GstVideoColorPrimaries primaries) {
    const GstVideoColorPrimariesInfo* info = gst_video_color_primaries_get_info(primaries);
    const auto column = [](double x, double y) {
        return std::array<double, 3>{x / y, 1.0, (1 - x - y) / y};
    };
    const auto r = column(info->Rx, info->Ry);
    const auto g = column(info->Gx, info->Gy);
    const auto b = column(info->Bx, info->By);
    const auto w = column(info->Wx, info->Wy);
    const Matrix3 unscaled{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    const Matrix3 toWeights = inverse(unscaled);
    std::array<double, 3> weights{};
    for (int row = 0; row < 3; ++row) {
        weights[static_cast<std::size_t>(row)] = toWeights[row * 3] * w[0] +
                                                 toWeights[row * 3 + 1] * w[1] +
                                                 toWeights[row * 3 + 2] * w[2];
    }
    Matrix3 scaled = unscaled;
    for (int i = 0; i < 9; ++i) {
        scaled[static_cast<std::size_t>(i)] *= weights[static_cast<std::size_t>(i % 3)];
    }
    return scaled;
}

// One component of the frame (Y, U, V, A or R, G, B, A) as zimg's planes want it: which of
// GStreamer's components feeds zimg's plane p.
std::array<int, 4> componentsOf(const GstVideoFormatInfo* format) {
    if (GST_VIDEO_FORMAT_INFO_IS_YUV(format)) {
        return {GST_VIDEO_COMP_Y, GST_VIDEO_COMP_U, GST_VIDEO_COMP_V, GST_VIDEO_COMP_A};
    }
    if (GST_VIDEO_FORMAT_INFO_IS_RGB(format)) {
        return {GST_VIDEO_COMP_R, GST_VIDEO_COMP_G, GST_VIDEO_COMP_B, GST_VIDEO_COMP_A};
    }
    return {GST_VIDEO_COMP_Y, -1, -1, GST_VIDEO_COMP_A};
}

// Where a component's samples start within a pixel group, in bytes. GStreamer 1.22 states the
// second chroma component of the 16-bit semi-planar formats one byte in, inside the first one's
// sample; it is the next 16-bit word.
guint componentOffset(const GstVideoFormatInfo* format, guint component) {
    const GstVideoFormat name = GST_VIDEO_FORMAT_INFO_FORMAT(format);
    if (component == GST_VIDEO_COMP_V &&
        (name == GST_VIDEO_FORMAT_P010_10LE || name == GST_VIDEO_FORMAT_P012_LE ||
         name == GST_VIDEO_FORMAT_P016_LE)) {
        return 2;
    }
    return GST_VIDEO_FORMAT_INFO_POFFSET(format, component);
}

const std::uint8_t* componentData(const GstVideoFrame& frame, int component) {
    const auto c = static_cast<guint>(component);
    return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(
               &frame, GST_VIDEO_FORMAT_INFO_PLANE(frame.info.finfo, c))) +
           componentOffset(frame.info.finfo, c);
}

// Three rows of red, green and blue into BGRx pixels.
void packRow(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
             std::uint32_t* out, int count) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xff));
    for (; x + 16 <= count; x += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + x));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + x));
        const __m128i bgLow = _mm_unpacklo_epi8(b, g);
        const __m128i bgHigh = _mm_unpackhi_epi8(b, g);
        const __m128i rxLow = _mm_unpacklo_epi8(r, opaque);
        const __m128i rxHigh = _mm_unpackhi_epi8(r, opaque);
        auto* target = reinterpret_cast<__m128i*>(out + x);
        _mm_storeu_si128(target, _mm_unpacklo_epi16(bgLow, rxLow));
        _mm_storeu_si128(target + 1, _mm_unpackhi_epi16(bgLow, rxLow));
        _mm_storeu_si128(target + 2, _mm_unpacklo_epi16(bgHigh, rxHigh));
        _mm_storeu_si128(target + 3, _mm_unpackhi_epi16(bgHigh, rxHigh));
    }
#endif
    for (; x < count; ++x) {
        out[x] = 0xff000000u | std::uint32_t{red[x]} << 16 | std::uint32_t{green[x]} << 8 | blue[x];
    }
}

// Where the pixel (x, y) of the picture as stored goes in the target: base + x * dx + y * dy
// bytes, for a stored picture of `width` x `height`.
struct Placement {
    std::ptrdiff_t base = 0;
    std::ptrdiff_t dx = 4;
    std::ptrdiff_t dy = 0;
};

Placement placementFor(GstVideoOrientationMethod orientation, int width, int height,
                       std::ptrdiff_t stride) {
    const std::ptrdiff_t right = std::ptrdiff_t{width - 1};
    const std::ptrdiff_t bottom = std::ptrdiff_t{height - 1};
    switch (orientation) {
    case GST_VIDEO_ORIENTATION_HORIZ:
        return {right * 4, -4, stride};
    case GST_VIDEO_ORIENTATION_VERT:
        return {bottom * stride, 4, -stride};
    case GST_VIDEO_ORIENTATION_180:
        return {bottom * stride + right * 4, -4, -stride};
    case GST_VIDEO_ORIENTATION_90R: // x' = h - 1 - y, y' = x
        return {bottom * 4, stride, -4};
    case GST_VIDEO_ORIENTATION_90L: // x' = y, y' = w - 1 - x
        return {right * stride, -stride, 4};
    case GST_VIDEO_ORIENTATION_UL_LR: // x' = y, y' = x
        return {0, stride, 4};
    case GST_VIDEO_ORIENTATION_UR_LL: // x' = h - 1 - y, y' = w - 1 - x
        return {right * stride + bottom * 4, -stride, -4};
    default:
        return {0, 4, stride};
    }
}

bool turnsSideways(GstVideoOrientationMethod orientation) {
    return orientation == GST_VIDEO_ORIENTATION_90R || orientation == GST_VIDEO_ORIENTATION_90L ||
           orientation == GST_VIDEO_ORIENTATION_UL_LR || orientation == GST_VIDEO_ORIENTATION_UR_LL;
}

// What a plan is made for: frames and targets that agree on all of it share one.
struct PlanKey {
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    int width = 0;
    int height = 0;
    GstVideoColorimetry colorimetry{};
    GstVideoChromaSite chromaSite = GST_VIDEO_CHROMA_SITE_UNKNOWN;
    bool fields = false;
    int targetWidth = 0;
    int targetHeight = 0;
    GstVideoOrientationMethod orientation = GST_VIDEO_ORIENTATION_IDENTITY;
    double signalPeak = 0;

    bool operator==(const PlanKey& other) const {
        return format == other.format && width == other.width && height == other.height &&
               gst_video_colorimetry_is_equal(&colorimetry, &other.colorimetry) &&
               chromaSite == other.chromaSite && fields == other.fields &&
               targetWidth == other.targetWidth && targetHeight == other.targetHeight &&
               orientation == other.orientation && signalPeak == other.signalPeak;
    }
};

} // namespace

// A zimg graph for each pass (the frame, or each of its fields), and the buffers they use.
struct ExactConverter::Plan {
    PlanKey key;
    const GstVideoFormatInfo* format = nullptr;
    std::array<int, 4> components{};
    int planes = 3; // zimg's: 3, or 4 with alpha
    int subsampleW = 0;
    int subsampleH = 0;
    int bytesPerSample = 1;
    int sourceWidth = 0; // zimg's source: the frame, or a field, padded to whole chroma samples
    std::array<int, 2> sourceHeight{};
    std::array<int, 2> fieldHeight{}; // rows of the frame in each pass
    int passes = 1;
    // The picture zimg writes, as stored (not turned), and how many times each of its pixels
    // repeats in the target.
    int outputWidth = 0;
    std::array<int, 2> outputHeight{};
    int repeatX = 1;
    int repeatY = 1;
    std::array<GraphPtr, 2> graphs;
    AlignedBlock scratch;
    // Rows zimg reads when the frame's memory cannot be given to it as it is.
    std::array<AlignedBlock, 4> inputRows;
    std::ptrdiff_t inputStride = 0;
    unsigned inputMask = 0;
    std::array<AlignedBlock, 3> outputRows;
    std::ptrdiff_t outputStride = 0;
    unsigned outputMask = 0;
    AlignedBlock packedRow; // one stored row of BGRx, for placing it turned or repeated
    // HDR: zimg gives linear light (1.0 = 100 cd/m2) in BT.709 primaries; the tone map and
    // the display's gamma are ours, into these rows of red, green and blue levels.
    bool toneMapping = false;
    float hablePeak = 1;
    // The film's primaries to BT.709's, in linear light after zimg: as ffmpeg's zscale=p=bt709
    // after its linear step, so HLG's system gamma works on the film's own colours.
    std::array<float, 9> toBt709{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<float, 255> levelStarts{}; // the light where each level from 1 on begins
    std::array<AlignedBlock, 3> levelRows;

    bool build(const GstVideoInfo& info, const PlanKey& wanted);
};

namespace {

// What one pass of a conversion works on; handed to zimg's callbacks.
struct Pass {
    const ExactConverter::Plan* plan;
    const GstVideoFrame* frame;
    const PictureMemory* target;
    Placement placement;
    int parity;     // 0: the whole frame or its top field, 1: its bottom field
    int rowStep;    // 1, or 2 for a field
    int storedRow0; // the stored row of output row 0, before repeating
    int width;      // the frame's
};

// Fills zimg's input rows [i, i + chroma rows) between left and right from the frame: the
// samples of each component as zimg wants them (one plane each, at their own depth, rows
// of one field only), the last row and column repeated into any padding.
int unpackRows(void* user, unsigned i, unsigned left, unsigned right) {
    const auto& pass = *static_cast<const Pass*>(user);
    const auto& plan = *pass.plan;
    const GstVideoFrame& frame = *pass.frame;
    const int lumaRows = 1 << plan.subsampleH;
    for (int p = 0; p < plan.planes; ++p) {
        const int component = plan.components[static_cast<std::size_t>(p)];
        if (component < 0) {
            continue;
        }
        const bool chroma = (p == 1 || p == 2) && GST_VIDEO_FORMAT_INFO_IS_YUV(plan.format);
        const int shiftW = chroma ? plan.subsampleW : 0;
        const int shiftH = chroma ? plan.subsampleH : 0;
        const int rows = chroma ? 1 : lumaRows;
        const int firstRow = static_cast<int>(i) >> shiftH;
        const int columnEnd = (static_cast<int>(right) + (1 << shiftW) - 1) >> shiftW;
        const int columnStart = static_cast<int>(left) >> shiftW;
        const int sampleWidth = GST_VIDEO_FRAME_COMP_WIDTH(&frame, component);
        // The component's rows in this pass: all, or those of one field.
        const int allRows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, component);
        const int passRows = (allRows - pass.parity + pass.rowStep - 1) / pass.rowStep;
        const auto* data = componentData(frame, component);
        const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, component);
        const int pixelStride = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, component);
        const unsigned shift = GST_VIDEO_FORMAT_INFO_SHIFT(plan.format, component);
        const unsigned depthMask = (1u << GST_VIDEO_FORMAT_INFO_DEPTH(plan.format, component)) - 1;
        for (int r = 0; r < rows; ++r) {
            const int row = firstRow + r;
            const int sourceRow = std::min(row, passRows - 1) * pass.rowStep + pass.parity;
            const std::uint8_t* source = data + std::ptrdiff_t{sourceRow} * stride;
            std::uint8_t* out =
                plan.inputRows[static_cast<std::size_t>(p)].get() +
                std::ptrdiff_t(static_cast<unsigned>(row) & plan.inputMask) * plan.inputStride;
            if (plan.bytesPerSample == 1) {
                for (int x = columnStart; x < columnEnd; ++x) {
                    out[x] = source[std::ptrdiff_t{std::min(x, sampleWidth - 1)} * pixelStride];
                }
            } else {
                auto* words = reinterpret_cast<std::uint16_t*>(out);
                for (int x = columnStart; x < columnEnd; ++x) {
                    const std::uint8_t* sample =
                        source + std::ptrdiff_t{std::min(x, sampleWidth - 1)} * pixelStride;
                    const unsigned raw = sample[0] | unsigned{sample[1]} << 8;
                    words[x] = static_cast<std::uint16_t>((raw >> shift) & depthMask);
                }
            }
        }
    }
    return 0;
}

// Linear light to levels: the brightest of red, green and blue on Hable's curve, up to the
// film's peak, all three scaled alike so no colour shifts (as ffmpeg's tonemap=hable with
// desat=0); then BT.1886's gamma 2.4, as zimg's display-referred BT.709, rounded once.
void toneMapRow(const ExactConverter::Plan& plan, const float* red, const float* green,
                const float* blue, int count, std::uint8_t* out[3]) {
    const auto level = [&plan](float light) {
        return static_cast<std::uint8_t>(
            std::upper_bound(plan.levelStarts.begin(), plan.levelStarts.end(), light) -
            plan.levelStarts.begin());
    };
    const std::array<float, 9>& m = plan.toBt709;
    for (int x = 0; x < count; ++x) {
        const float r = m[0] * red[x] + m[1] * green[x] + m[2] * blue[x];
        const float g = m[3] * red[x] + m[4] * green[x] + m[5] * blue[x];
        const float b = m[6] * red[x] + m[7] * green[x] + m[8] * blue[x];
        const float signal = std::max({r, g, b, 1e-6f});
        const float scale = hable(signal) / plan.hablePeak / signal;
        out[0][x] = level(r * scale);
        out[1][x] = level(g * scale);
        out[2][x] = level(b * scale);
    }
}

// Places zimg's output row i, complete between left and right, in the target: packed to
// BGRx, turned, and repeated for a whole-multiple size.
int packRows(void* user, unsigned i, unsigned left, unsigned right) {
    const auto& pass = *static_cast<const Pass*>(user);
    const auto& plan = *pass.plan;
    const int row = static_cast<int>(i);
    if (row >= plan.outputHeight[static_cast<std::size_t>(pass.parity)]) {
        return 0; // padding
    }
    const int end = std::min(static_cast<int>(right), plan.outputWidth);
    const int start = static_cast<int>(left);
    if (start >= end) {
        return 0;
    }
    // The row's levels from its first complete column on.
    const std::ptrdiff_t at = std::ptrdiff_t(i & plan.outputMask) * plan.outputStride;
    const std::uint8_t* red = plan.outputRows[0].get() + at;
    const std::uint8_t* green = plan.outputRows[1].get() + at;
    const std::uint8_t* blue = plan.outputRows[2].get() + at;
    if (plan.toneMapping) {
        std::uint8_t* levels[3] = {plan.levelRows[0].get(), plan.levelRows[1].get(),
                                   plan.levelRows[2].get()};
        toneMapRow(plan, reinterpret_cast<const float*>(red) + start,
                   reinterpret_cast<const float*>(green) + start,
                   reinterpret_cast<const float*>(blue) + start, end - start, levels);
        red = levels[0];
        green = levels[1];
        blue = levels[2];
    } else {
        red += start;
        green += start;
        blue += start;
    }
    const int storedRow = (pass.storedRow0 + row * pass.rowStep) * plan.repeatY;
    const Placement& place = pass.placement;
    std::uint8_t* const bits = pass.target->bits;
    if (place.dx == 4 && plan.repeatX == 1 && plan.repeatY == 1) {
        packRow(red, green, blue,
                reinterpret_cast<std::uint32_t*>(bits + place.base + std::ptrdiff_t{start} * 4 +
                                                 std::ptrdiff_t{storedRow} * place.dy),
                end - start);
        return 0;
    }
    auto* packed = reinterpret_cast<std::uint32_t*>(plan.packedRow.get());
    packRow(red, green, blue, packed, end - start);
    for (int ry = 0; ry < plan.repeatY; ++ry) {
        std::uint8_t* pixel = bits + place.base + std::ptrdiff_t{storedRow + ry} * place.dy +
                              std::ptrdiff_t{start} * plan.repeatX * place.dx;
        for (int x = 0; x < end - start; ++x) {
            for (int rx = 0; rx < plan.repeatX; ++rx) {
                std::memcpy(pixel, packed + x, 4);
                pixel += place.dx;
            }
        }
    }
    return 0;
}

} // namespace

bool ExactConverter::Plan::build(const GstVideoInfo& info, const PlanKey& wanted) {
    key = wanted;
    format = info.finfo;
    components = componentsOf(format);
    const bool yuv = GST_VIDEO_FORMAT_INFO_IS_YUV(format);
    const bool alpha = GST_VIDEO_FORMAT_INFO_HAS_ALPHA(format);
    planes = alpha ? 4 : 3;
    if (!alpha) {
        components[3] = -1;
    }
    subsampleW = yuv ? GST_VIDEO_FORMAT_INFO_W_SUB(format, GST_VIDEO_COMP_U) : 0;
    subsampleH = yuv ? GST_VIDEO_FORMAT_INFO_H_SUB(format, GST_VIDEO_COMP_U) : 0;
    const int depth = GST_VIDEO_FORMAT_INFO_DEPTH(format, 0);
    bytesPerSample = depth > 8 ? 2 : 1;
    passes = wanted.fields ? 2 : 1;
    const int width = wanted.width;
    const int height = wanted.height;
    sourceWidth =
        static_cast<int>(roundUp(static_cast<std::size_t>(width), std::size_t{1} << subsampleW));

    // The stored picture the target shows, turned back: a whole multiple of the frame repeats
    // its pixels; any other size is zimg's to scale.
    const bool sideways = turnsSideways(wanted.orientation);
    const int storedWidth = sideways ? wanted.targetHeight : wanted.targetWidth;
    const int storedHeight = sideways ? wanted.targetWidth : wanted.targetHeight;
    const bool whole = storedWidth % width == 0 && storedHeight % height == 0;
    repeatX = whole ? storedWidth / width : 1;
    repeatY = whole ? storedHeight / height : 1;
    outputWidth = whole ? width : storedWidth;

    // HDR: what the film's transfer gives, in light where 1.0 is 100 cd/m2, as ffmpeg's
    // zscale=npl=100; the brightest light is the film's peak (from its light-level metadata;
    // else PQ's 10000 cd/m2, HLG's 1000), as ffmpeg's tonemap takes it.
    toneMapping = highDynamicRange(info);
    if (toneMapping) {
        const bool pq = info.colorimetry.transfer == GST_VIDEO_TRANSFER_SMPTE2084;
        const double peak = wanted.signalPeak > 0 ? wanted.signalPeak : pq ? 100.0 : 10.0;
        hablePeak = hable(static_cast<float>(peak));
        const GstVideoColorPrimaries primaries =
            info.colorimetry.primaries == GST_VIDEO_COLOR_PRIMARIES_UNKNOWN
                ? GST_VIDEO_COLOR_PRIMARIES_BT2020
                : info.colorimetry.primaries;
        const Matrix3 convert =
            multiply(inverse(toXyz(GST_VIDEO_COLOR_PRIMARIES_BT709)), toXyz(primaries));
        std::transform(convert.begin(), convert.end(), toBt709.begin(),
                       [](double value) { return static_cast<float>(value); });
        for (std::size_t level = 1; level <= levelStarts.size(); ++level) {
            levelStarts[level - 1] =
                static_cast<float>(std::pow((static_cast<double>(level) - 0.5) / 255, 2.4));
        }
    }

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.nominal_peak_luminance = 100;
    params.resample_filter = ZIMG_RESIZE_BILINEAR;
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    params.dither_type = ZIMG_DITHER_NONE;

    unsigned inputLines = 0;
    unsigned outputLines = 0;
    std::size_t scratchSize = 0;
    for (int p = 0; p < passes; ++p) {
        const auto pass = static_cast<std::size_t>(p);
        fieldHeight[pass] = passes == 1 ? height : (height - p + 1) / 2;
        sourceHeight[pass] = static_cast<int>(
            roundUp(static_cast<std::size_t>(fieldHeight[pass]), std::size_t{1} << subsampleH));
        const int totalOutput = whole ? height : storedHeight;
        outputHeight[pass] = passes == 1 ? totalOutput : (totalOutput - p + 1) / 2;

        zimg_image_format source;
        zimg_image_format_default(&source, ZIMG_API_VERSION);
        source.width = static_cast<unsigned>(sourceWidth);
        source.height = static_cast<unsigned>(sourceHeight[pass]);
        source.pixel_type = bytesPerSample == 2 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
        source.depth = static_cast<unsigned>(depth);
        source.subsample_w = static_cast<unsigned>(subsampleW);
        source.subsample_h = static_cast<unsigned>(subsampleH);
        source.color_family = yuv                                    ? ZIMG_COLOR_YUV
                              : GST_VIDEO_FORMAT_INFO_IS_RGB(format) ? ZIMG_COLOR_RGB
                                                                     : ZIMG_COLOR_GREY;
        source.matrix_coefficients = yuv ? zimgMatrix(info)
                                     : source.color_family == ZIMG_COLOR_RGB
                                         ? ZIMG_MATRIX_RGB
                                         : ZIMG_MATRIX_UNSPECIFIED;
        const bool fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255 ||
                               (source.color_family == ZIMG_COLOR_RGB &&
                                info.colorimetry.range != GST_VIDEO_COLOR_RANGE_16_235);
        source.pixel_range = fullRange ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
        source.chroma_location = zimgChromaLocation(wanted.chromaSite);
        source.field_parity = passes == 1 ? ZIMG_FIELD_PROGRESSIVE
                              : p == 0    ? ZIMG_FIELD_TOP
                                          : ZIMG_FIELD_BOTTOM;
        source.alpha = alpha ? ZIMG_ALPHA_STRAIGHT : ZIMG_ALPHA_NONE;
        if (toneMapping) {
            source.transfer_characteristics =
                info.colorimetry.transfer == GST_VIDEO_TRANSFER_SMPTE2084 ? ZIMG_TRANSFER_ST2084
                                                                          : ZIMG_TRANSFER_ARIB_B67;
            source.color_primaries = ZIMG_PRIMARIES_UNSPECIFIED;
        }
        if (!whole) {
            source.active_region.width = width;
            source.active_region.height = fieldHeight[pass];
        }

        zimg_image_format output;
        zimg_image_format_default(&output, ZIMG_API_VERSION);
        output.width = static_cast<unsigned>(whole ? sourceWidth : storedWidth);
        output.height = static_cast<unsigned>(whole ? sourceHeight[pass] : outputHeight[pass]);
        output.pixel_type = ZIMG_PIXEL_BYTE;
        output.depth = 8;
        output.color_family = ZIMG_COLOR_RGB;
        output.matrix_coefficients = ZIMG_MATRIX_RGB;
        output.pixel_range = ZIMG_RANGE_FULL;
        output.field_parity = source.field_parity;
        // No alpha: zimg composes the picture onto black (premultiplies) and drops it.
        output.alpha = ZIMG_ALPHA_NONE;
        if (toneMapping) {
            output.pixel_type = ZIMG_PIXEL_FLOAT;
            output.depth = 32;
            output.transfer_characteristics = ZIMG_TRANSFER_LINEAR;
        }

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

    inputMask = zimg_select_buffer_mask(inputLines);
    const int inputRowCount =
        inputMask == ZIMG_BUFFER_MAX ? sourceHeight[0] : static_cast<int>(inputMask) + 1;
    inputStride = static_cast<std::ptrdiff_t>(
        roundUp(static_cast<std::size_t>(sourceWidth) * static_cast<std::size_t>(bytesPerSample),
                kAlignment));
    for (int p = 0; p < planes; ++p) {
        inputRows[static_cast<std::size_t>(p)] = alignedBlock(
            static_cast<std::size_t>(inputStride) * static_cast<std::size_t>(inputRowCount));
    }
    outputMask = zimg_select_buffer_mask(outputLines);
    const int zimgOutputWidth = whole ? sourceWidth : storedWidth;
    const int outputRowCount = outputMask == ZIMG_BUFFER_MAX
                                   ? std::max(outputHeight[0], sourceHeight[0])
                                   : static_cast<int>(outputMask) + 1;
    const std::size_t outputBytes = toneMapping ? sizeof(float) : 1;
    outputStride = static_cast<std::ptrdiff_t>(
        roundUp(static_cast<std::size_t>(zimgOutputWidth) * outputBytes, kAlignment));
    for (auto& rows : outputRows) {
        rows = alignedBlock(static_cast<std::size_t>(outputStride) *
                            static_cast<std::size_t>(outputRowCount));
    }
    for (auto& rows : levelRows) {
        rows = toneMapping ? alignedBlock(static_cast<std::size_t>(zimgOutputWidth)) : nullptr;
    }
    packedRow = alignedBlock(static_cast<std::size_t>(zimgOutputWidth) * 4);
    if (!scratch || !packedRow || !inputRows[0] || !outputRows[0] || !outputRows[1] ||
        !outputRows[2]) {
        return false;
    }
    return true;
}

ExactConverter::ExactConverter() = default;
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
    return GST_VIDEO_FORMAT_INFO_W_SUB(format, 1) <= 2 &&
           GST_VIDEO_FORMAT_INFO_H_SUB(format, 1) <= 2 &&
           (GST_VIDEO_FORMAT_INFO_IS_YUV(format) || GST_VIDEO_FORMAT_INFO_IS_RGB(format) ||
            GST_VIDEO_FORMAT_INFO_IS_GRAY(format));
}

QSize uprightSize(QSize stored, GstVideoOrientationMethod orientation) {
    return turnsSideways(orientation) ? stored.transposed() : stored;
}

std::unique_ptr<FrameConverter> makeExactConverter() {
    return std::make_unique<ExactConverter>();
}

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
    if (!takes(info) || target.bits == nullptr || target.width <= 0 || target.height <= 0) {
        return false;
    }
    PlanKey key;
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
    if (!m_plan || !(m_plan->key == key)) {
        m_plan.reset();
        auto plan = std::make_unique<Plan>();
        if (!plan->build(info, key)) {
            return false;
        }
        m_plan = std::move(plan);
    }
    const Plan& plan = *m_plan;
    const bool sideways = turnsSideways(key.orientation);
    const int storedWidth = sideways ? target.height : target.width;
    const int storedHeight = sideways ? target.width : target.height;

    for (int p = 0; p < plan.passes; ++p) {
        const auto index = static_cast<std::size_t>(p);
        Pass pass{&plan,
                  &frame,
                  &target,
                  placementFor(key.orientation, storedWidth, storedHeight, target.bytesPerLine),
                  plan.passes == 1 ? 0 : p,
                  plan.passes,
                  plan.passes == 1 ? 0 : p,
                  key.width};
        // The frame's own memory when zimg can read it as it is; else rows copied to its liking.
        bool direct =
            plan.sourceWidth == key.width && plan.sourceHeight[index] == plan.fieldHeight[index];
        zimg_image_buffer_const source{};
        source.version = ZIMG_API_VERSION;
        for (int c = 0; c < plan.planes && direct; ++c) {
            const int component = plan.components[static_cast<std::size_t>(c)];
            if (component < 0) {
                continue;
            }
            const auto* data =
                componentData(frame, component) +
                std::ptrdiff_t{pass.parity} * GST_VIDEO_FRAME_COMP_STRIDE(&frame, component);
            const std::ptrdiff_t stride =
                std::ptrdiff_t{GST_VIDEO_FRAME_COMP_STRIDE(&frame, component)} * pass.rowStep;
            direct = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, component) == plan.bytesPerSample &&
                     GST_VIDEO_FORMAT_INFO_SHIFT(plan.format, component) == 0 &&
                     aligned(data, stride);
            source.plane[c].data = data;
            source.plane[c].stride = stride;
            source.plane[c].mask = ZIMG_BUFFER_MAX;
        }
        if (!direct) {
            for (int c = 0; c < plan.planes; ++c) {
                source.plane[c].data = plan.inputRows[static_cast<std::size_t>(c)].get();
                source.plane[c].stride = plan.inputStride;
                source.plane[c].mask = plan.inputMask;
            }
        }
        zimg_image_buffer output{};
        output.version = ZIMG_API_VERSION;
        for (int c = 0; c < 3; ++c) {
            output.plane[c].data = plan.outputRows[static_cast<std::size_t>(c)].get();
            output.plane[c].stride = plan.outputStride;
            output.plane[c].mask = plan.outputMask;
        }
        if (zimg_filter_graph_process(plan.graphs[index].get(), &source, &output,
                                      plan.scratch.get(), direct ? nullptr : &unpackRows, &pass,
                                      &packRows, &pass) != ZIMG_ERROR_SUCCESS) {
            return false;
        }
    }
    return true;
}

} // namespace media
