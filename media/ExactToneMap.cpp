#include "ExactPlan.h"

#include <algorithm>
#include <cmath>

namespace media::exact {

namespace {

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

} // namespace

// What the film's transfer gives, in light where 1.0 is 100 cd/m2, as ffmpeg's zscale=npl=100;
// the brightest light is the film's peak (from its light-level metadata; else PQ's
// 10000 cd/m2, HLG's 1000), as ffmpeg's tonemap takes it.
void prepareToneMap(Plan& plan, const GstVideoInfo& info, double signalPeak) {
    const bool pq = info.colorimetry.transfer == GST_VIDEO_TRANSFER_SMPTE2084;
    const double peak = signalPeak > 0 ? signalPeak : pq ? 100.0 : 10.0;
    plan.hablePeak = hable(static_cast<float>(peak));
    const GstVideoColorPrimaries primaries =
        info.colorimetry.primaries == GST_VIDEO_COLOR_PRIMARIES_UNKNOWN
            ? GST_VIDEO_COLOR_PRIMARIES_BT2020
            : info.colorimetry.primaries;
    const Matrix3 convert =
        multiply(inverse(toXyz(GST_VIDEO_COLOR_PRIMARIES_BT709)), toXyz(primaries));
    std::transform(convert.begin(), convert.end(), plan.toBt709.begin(),
                   [](double value) { return static_cast<float>(value); });
    for (std::size_t level = 1; level <= plan.levelStarts.size(); ++level) {
        plan.levelStarts[level - 1] =
            static_cast<float>(std::pow((static_cast<double>(level) - 0.5) / 255, 2.4));
    }
}

namespace {

// Linear light to levels: the brightest of red, green and blue on Hable's curve, up to the
// film's peak, all three scaled alike so no colour shifts (as ffmpeg's tonemap=hable with
// desat=0); then BT.1886's gamma 2.4, as zimg's display-referred BT.709, rounded once.
template <typename Level, typename ToLevel>
void toneMap(const Plan& plan, const float* red, const float* green, const float* blue, int count,
             Level* out[3], ToLevel level) {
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

} // namespace

void toneMapRow(const Plan& plan, const float* red, const float* green, const float* blue,
                int count, std::uint8_t* out[3]) {
    toneMap(plan, red, green, blue, count, out, [&plan](float light) {
        return static_cast<std::uint8_t>(
            std::upper_bound(plan.levelStarts.begin(), plan.levelStarts.end(), light) -
            plan.levelStarts.begin());
    });
}

// At 16 bits the levels are too many for a table of where each begins: the gamma itself.
void toneMapRow(const Plan& plan, const float* red, const float* green, const float* blue,
                int count, std::uint16_t* out[3]) {
    toneMap(plan, red, green, blue, count, out, [](float light) {
        const double signal = std::pow(std::clamp(static_cast<double>(light), 0.0, 1.0), 1 / 2.4);
        return static_cast<std::uint16_t>(std::lround(signal * 65535));
    });
}

} // namespace media::exact
