#include "ExactPlan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace media::exact {

namespace {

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

// Three rows of 16-bit red, green and blue into RGBX64 pixels: four words each, the last unused
// (all ones, as Qt fills it).
void packRow(const std::uint16_t* red, const std::uint16_t* green, const std::uint16_t* blue,
             std::uint16_t* out, int count) {
    for (int x = 0; x < count; ++x) {
        out[4 * x] = red[x];
        out[4 * x + 1] = green[x];
        out[4 * x + 2] = blue[x];
        out[4 * x + 3] = 0xffff;
    }
}

// A pixel of the target, packed: a BGRx word, or four 16-bit words.
template <typename Level>
using PackedPixel = std::conditional_t<sizeof(Level) == 1, std::uint32_t, std::uint16_t>;

// Places zimg's output row i, complete between start and end, in the target: its levels
// (tone-mapped for HDR) packed, turned, and repeated for a whole-multiple size.
template <typename Level> void placeRow(const Pass& pass, unsigned i, int start, int end) {
    const auto& plan = *pass.plan;
    const int row = static_cast<int>(i);
    // The row's levels from its first complete column on.
    const std::ptrdiff_t at = std::ptrdiff_t(i & plan.outputMask) * plan.outputStride;
    const std::uint8_t* rows[3] = {plan.outputRows[0].get() + at, plan.outputRows[1].get() + at,
                                   plan.outputRows[2].get() + at};
    const Level* red = reinterpret_cast<const Level*>(rows[0]) + start;
    const Level* green = reinterpret_cast<const Level*>(rows[1]) + start;
    const Level* blue = reinterpret_cast<const Level*>(rows[2]) + start;
    if (plan.toneMapping) {
        Level* levels[3] = {reinterpret_cast<Level*>(plan.levelRows[0].get()),
                            reinterpret_cast<Level*>(plan.levelRows[1].get()),
                            reinterpret_cast<Level*>(plan.levelRows[2].get())};
        toneMapRow(plan, reinterpret_cast<const float*>(rows[0]) + start,
                   reinterpret_cast<const float*>(rows[1]) + start,
                   reinterpret_cast<const float*>(rows[2]) + start, end - start, levels);
        red = levels[0];
        green = levels[1];
        blue = levels[2];
    }
    const int storedRow = (pass.storedRow0 + row * pass.rowStep) * plan.repeatY;
    const Placement& place = pass.placement;
    const std::ptrdiff_t pixelBytes = plan.pixelBytes;
    std::uint8_t* const bits = pass.target->bits;
    if (place.dx == pixelBytes && plan.repeatX == 1 && plan.repeatY == 1) {
        packRow(red, green, blue,
                reinterpret_cast<PackedPixel<Level>*>(bits + place.base +
                                                      std::ptrdiff_t{start} * pixelBytes +
                                                      std::ptrdiff_t{storedRow} * place.dy),
                end - start);
        return;
    }
    const std::uint8_t* packed = plan.packedRow.get();
    packRow(red, green, blue, reinterpret_cast<PackedPixel<Level>*>(plan.packedRow.get()),
            end - start);
    for (int ry = 0; ry < plan.repeatY; ++ry) {
        std::uint8_t* pixel = bits + place.base + std::ptrdiff_t{storedRow + ry} * place.dy +
                              std::ptrdiff_t{start} * plan.repeatX * place.dx;
        for (int x = 0; x < end - start; ++x) {
            for (int rx = 0; rx < plan.repeatX; ++rx) {
                std::memcpy(pixel, packed + x * pixelBytes, static_cast<std::size_t>(pixelBytes));
                pixel += place.dx;
            }
        }
    }
}

} // namespace

const std::uint8_t* componentData(const GstVideoFrame& frame, int component) {
    const auto c = static_cast<guint>(component);
    return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(
               &frame, GST_VIDEO_FORMAT_INFO_PLANE(frame.info.finfo, c))) +
           componentOffset(frame.info.finfo, c);
}

Placement placementFor(GstVideoOrientationMethod orientation, int width, int height,
                       std::ptrdiff_t stride, std::ptrdiff_t pixelBytes) {
    const std::ptrdiff_t right = std::ptrdiff_t{width - 1};
    const std::ptrdiff_t bottom = std::ptrdiff_t{height - 1};
    const std::ptrdiff_t px = pixelBytes;
    switch (orientation) {
    case GST_VIDEO_ORIENTATION_HORIZ:
        return {right * px, -px, stride};
    case GST_VIDEO_ORIENTATION_VERT:
        return {bottom * stride, px, -stride};
    case GST_VIDEO_ORIENTATION_180:
        return {bottom * stride + right * px, -px, -stride};
    case GST_VIDEO_ORIENTATION_90R: // x' = h - 1 - y, y' = x
        return {bottom * px, stride, -px};
    case GST_VIDEO_ORIENTATION_90L: // x' = y, y' = w - 1 - x
        return {right * stride, -stride, px};
    case GST_VIDEO_ORIENTATION_UL_LR: // x' = y, y' = x
        return {0, stride, px};
    case GST_VIDEO_ORIENTATION_UR_LL: // x' = h - 1 - y, y' = w - 1 - x
        return {right * stride + bottom * px, -stride, -px};
    default:
        return {0, px, stride};
    }
}

// The samples of each component as zimg wants them (one plane each, at their own depth, rows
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

// Row i, complete between left and right, placed in the target at its depth.
int packRows(void* user, unsigned i, unsigned left, unsigned right) {
    const auto& pass = *static_cast<const Pass*>(user);
    const auto& plan = *pass.plan;
    if (static_cast<int>(i) >= plan.outputHeight[static_cast<std::size_t>(pass.parity)]) {
        return 0; // padding
    }
    const int end = std::min(static_cast<int>(right), plan.outputWidth);
    const int start = static_cast<int>(left);
    if (start < end) {
        if (plan.key.outputBits == 16) {
            placeRow<std::uint16_t>(pass, i, start, end);
        } else {
            placeRow<std::uint8_t>(pass, i, start, end);
        }
    }
    return 0;
}

} // namespace media::exact
