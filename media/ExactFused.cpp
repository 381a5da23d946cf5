#include "ExactFused.h"

#include <algorithm>
#include <cstring>

namespace media::exact {

namespace {

// zimg's luma and blue weights for each matrix it is given (ExactPlan.cpp's choice).
std::array<double, 2> lumaWeights(zimg_matrix_coefficients_e matrix) {
    switch (matrix) {
    case ZIMG_MATRIX_BT709:
        return {0.2126, 0.0722};
    case ZIMG_MATRIX_BT2020_NCL:
        return {0.2627, 0.0593};
    case ZIMG_MATRIX_FCC:
        return {0.3, 0.11};
    case ZIMG_MATRIX_ST240_M:
        return {0.212, 0.087};
    default: // BT.601
        return {0.299, 0.114};
    }
}

using Matrix3 = std::array<double, 9>;

double det2(double a00, double a01, double a10, double a11) {
    return a00 * a11 - a01 * a10;
}

// Y'CbCr to R'G'B' as zimg makes it, to the last bit of each float: the inverse, by cofactors
// in zimg's order, of R'G'B' to Y'CbCr in double.
std::array<float, 9> yuvToRgb(zimg_matrix_coefficients_e matrix) {
    const auto [kr, kb] = lumaWeights(matrix);
    const double kg = 1.0 - kr - kb;
    const double uScale = 1.0 / (2.0 - 2.0 * kb);
    const double vScale = 1.0 / (2.0 - 2.0 * kr);
    const Matrix3 m{kr,
                    kg,
                    kb,
                    -kr * uScale,
                    -kg * uScale,
                    (1.0 - kb) * uScale,
                    (1.0 - kr) * vScale,
                    -kg * vScale,
                    -kb * vScale};
    double det = 0;
    det += m[0] * det2(m[4], m[5], m[7], m[8]);
    det -= m[1] * det2(m[3], m[5], m[6], m[8]);
    det += m[2] * det2(m[3], m[4], m[6], m[7]);
    const Matrix3 inverse{det2(m[4], m[5], m[7], m[8]) / det, det2(m[2], m[1], m[8], m[7]) / det,
                          det2(m[1], m[2], m[4], m[5]) / det, det2(m[5], m[3], m[8], m[6]) / det,
                          det2(m[0], m[2], m[6], m[8]) / det, det2(m[2], m[0], m[5], m[3]) / det,
                          det2(m[3], m[4], m[6], m[7]) / det, det2(m[1], m[0], m[7], m[6]) / det,
                          det2(m[0], m[1], m[3], m[4]) / det};
    std::array<float, 9> out{};
    std::transform(inverse.begin(), inverse.end(), out.begin(),
                   [](double value) { return static_cast<float>(value); });
    return out;
}

// A sample's level as zimg's depth conversion gives it: (sample - offset) / range, its scale
// and offset each rounded to float from double.
void levelOf(int range, int offset, float& scale, float& shift) {
    scale = static_cast<float>(1.0 / range);
    shift = static_cast<float>(-offset * (1.0 / range));
}

} // namespace

bool FusedConversion::takes(const GstVideoInfo& info, const PlanKey& key) {
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
    case GST_VIDEO_FORMAT_NV12:
    case GST_VIDEO_FORMAT_NV21:
    case GST_VIDEO_FORMAT_Y42B:
        break;
    default:
        return false;
    }
    return !key.fields && key.outputBits == 8 &&
           key.orientation == GST_VIDEO_ORIENTATION_IDENTITY && key.targetWidth == key.width &&
           key.targetHeight == key.height && key.width > 0 && key.height > 0 &&
           !highDynamicRange(info) && fused::available();
}

FusedConversion::FusedConversion(const GstVideoInfo& info, const PlanKey& key) : m_key(key) {
    const bool fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    levelOf(fullRange ? 255 : 219, fullRange ? 0 : 16, m_coefficients.lumaScale,
            m_coefficients.lumaOffset);
    levelOf(fullRange ? 255 : 224, 128, m_coefficients.chromaScale, m_coefficients.chromaOffset);
    m_coefficients.matrix = yuvToRgb(zimgMatrix(info));

    // zimg's bilinear taps at the siting, from the luma sample's centre on the chroma grid
    // (left: the chroma sample is the even luma sample's own; centred: a quarter either way).
    const zimg_chroma_location_e location = zimgChromaLocation(key.chromaSite);
    const bool left = location == ZIMG_CHROMA_LEFT || location == ZIMG_CHROMA_TOP_LEFT;
    m_widening = left ? WideningTaps{0, {1, 0}, {0.5f, 0.5f}}
                      : WideningTaps{-1, {0.25f, 0.75f}, {0.75f, 0.25f}};
    m_heightened = GST_VIDEO_FORMAT_INFO_H_SUB(info.finfo, GST_VIDEO_COMP_U) == 1;
    m_topSited = location == ZIMG_CHROMA_TOP_LEFT || location == ZIMG_CHROMA_TOP;

    const auto chromaWidth = static_cast<std::size_t>(key.width + 1) / 2;
    m_levelsStride = roundUp(chromaWidth + 2 + 16, 16);
    m_widenedStride = roundUp(2 * chromaWidth + 16, 16);
    const std::size_t levelBytes = 2 * m_levelsStride * sizeof(float);
    const std::size_t widenedBytes = 6 * m_widenedStride * sizeof(float);
    m_levels = alignedBlock(levelBytes);
    m_widened = alignedBlock(widenedBytes);
    // The vectors' lanes past a row's end read these; they never reach a pixel.
    if (m_levels && m_widened) {
        std::memset(m_levels.get(), 0, levelBytes);
        std::memset(m_widened.get(), 0, widenedBytes);
    }
}

float* FusedConversion::widenedCb(std::size_t slot) const {
    return reinterpret_cast<float*>(m_widened.get()) + 2 * slot * m_widenedStride;
}

float* FusedConversion::widenedCr(std::size_t slot) const {
    return widenedCb(slot) + m_widenedStride;
}

std::size_t FusedConversion::widened(const GstVideoFrame& frame, int row) {
    const auto slot = static_cast<std::size_t>(row) % m_widenedRow.size();
    if (m_widenedRow[slot] == row) {
        return slot;
    }
    const int count = GST_VIDEO_FRAME_COMP_WIDTH(&frame, GST_VIDEO_COMP_U);
    const std::uint8_t* cb =
        componentData(frame, GST_VIDEO_COMP_U) +
        std::ptrdiff_t{row} * GST_VIDEO_FRAME_COMP_STRIDE(&frame, GST_VIDEO_COMP_U);
    const std::uint8_t* cr =
        componentData(frame, GST_VIDEO_COMP_V) +
        std::ptrdiff_t{row} * GST_VIDEO_FRAME_COMP_STRIDE(&frame, GST_VIDEO_COMP_V);
    float* levels[2] = {reinterpret_cast<float*>(m_levels.get()) + 1,
                        reinterpret_cast<float*>(m_levels.get()) + m_levelsStride + 1};
    const float scale = m_coefficients.chromaScale;
    const float offset = m_coefficients.chromaOffset;
    if (GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, GST_VIDEO_COMP_U) == 2) {
        if (cb < cr) {
            fused::interleavedLevels(cb, count, scale, offset, levels[0], levels[1]);
        } else {
            fused::interleavedLevels(cr, count, scale, offset, levels[1], levels[0]);
        }
    } else {
        fused::planarLevels(cb, count, scale, offset, levels[0]);
        fused::planarLevels(cr, count, scale, offset, levels[1]);
    }
    float* out[2] = {widenedCb(slot), widenedCr(slot)};
    for (int p = 0; p < 2; ++p) {
        // zimg reads past either edge the edge sample again; where both taps land on it, its
        // one tap weighs 1, which the last column of a centred siting must keep exact.
        levels[p][-1] = levels[p][0];
        levels[p][count] = levels[p][count - 1];
        fused::widenRow(levels[p], count, m_widening, out[p]);
        out[p][0] = levels[p][0];
        out[p][2 * count - 1] = levels[p][count - 1];
    }
    m_widenedRow[slot] = row;
    return slot;
}

bool FusedConversion::convert(const GstVideoFrame& frame, const PictureMemory& target) {
    if (!m_levels || !m_widened || target.width != m_key.width || target.height != m_key.height ||
        GST_VIDEO_FRAME_WIDTH(&frame) != m_key.width ||
        GST_VIDEO_FRAME_HEIGHT(&frame) != m_key.height) {
        return false;
    }
    m_widenedRow.fill(-1); // another frame: none of the rows is its
    const std::uint8_t* luma = componentData(frame, GST_VIDEO_COMP_Y);
    const std::ptrdiff_t lumaStride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, GST_VIDEO_COMP_Y);
    const int chromaRows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, GST_VIDEO_COMP_U);
    for (int y = 0; y < m_key.height; ++y) {
        // The chroma rows this row weighs, and their weights: as the widening, vertically.
        int upper = y;
        int lower = y;
        float weights[2] = {1, 0};
        if (m_heightened) {
            const int k = y / 2;
            const bool odd = y % 2 == 1;
            if (m_topSited) { // on the even row's own chroma; the odd one halfway to the next
                upper = k;
                lower = odd ? k + 1 : k;
                weights[0] = odd ? 0.5f : 1;
                weights[1] = odd ? 0.5f : 0;
            } else { // a quarter of a chroma row away from the nearer one
                upper = odd ? k : k - 1;
                lower = odd ? k + 1 : k;
                weights[0] = odd ? 0.75f : 0.25f;
                weights[1] = odd ? 0.25f : 0.75f;
            }
            // Past the first or last chroma row both taps land on the edge row: one tap of 1.
            if (upper < 0 || lower >= chromaRows) {
                upper = lower = k;
                weights[0] = 1;
                weights[1] = 0;
            }
        }
        const std::size_t upperSlot = widened(frame, upper);
        const std::size_t lowerSlot = lower == upper ? upperSlot : widened(frame, lower);
        const fused::RowSources sources{luma + y * lumaStride,
                                        {widenedCb(upperSlot), widenedCb(lowerSlot)},
                                        {widenedCr(upperSlot), widenedCr(lowerSlot)},
                                        {weights[0], weights[1]},
                                        lower != upper};
        fused::convertRow(sources, m_coefficients, m_key.width,
                          target.bits + y * target.bytesPerLine);
    }
    return true;
}

} // namespace media::exact
