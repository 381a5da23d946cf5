// The fused conversion's kernels: AVX2 and FMA, chosen at run time (the program is built for
// any x86-64). Processors without them keep zimg: without FMA the same arithmetic would need
// the C library's fma(), far slower than zimg's own kernels.
#include "ExactFused.h"

#include <immintrin.h>

#include <cstring>

#define FUSED_TARGET __attribute__((target("avx2,fma")))

namespace media::exact::fused {

namespace {

// Eight samples from `bytes`, of which `count` (at most eight) may be read.
FUSED_TARGET inline __m256 eightSamples(const std::uint8_t* bytes, int count) {
    __m128i samples;
    if (count >= 8) {
        samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
    } else {
        alignas(16) std::uint8_t rest[16] = {};
        std::memcpy(rest, bytes, static_cast<std::size_t>(count));
        samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rest));
    }
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(samples));
}

// The lanes of a row's last vector that lie within it.
FUSED_TARGET inline __m256i laneMask(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// a * wa + b * wb, each product rounded before the sum: zimg's widening filter.
FUSED_TARGET inline __m256 twoTaps(__m256 a, __m256 wa, __m256 b, __m256 wb) {
    return _mm256_add_ps(_mm256_mul_ps(a, wa), _mm256_mul_ps(b, wb));
}

// The same vertically, as zimg's heightening filter runs (its build fuses the upper row's
// product into the sum): the lower product rounded, the upper one not.
FUSED_TARGET inline __m256 twoRows(__m256 upper, __m256 wu, __m256 lower, __m256 wl) {
    return _mm256_fmadd_ps(upper, wu, _mm256_mul_ps(lower, wl));
}

// One component of eight pixels: the matrix row (a product, then two fused), then times 255
// (rounded: the exact product's nearest float, as zimg's fused multiply-add with 0 gives) and
// to the nearest integer, even on a tie.
FUSED_TARGET inline __m256i component(__m256 y, __m256 cb, __m256 cr, const float* row) {
    __m256 value = _mm256_mul_ps(_mm256_set1_ps(row[0]), y);
    value = _mm256_fmadd_ps(_mm256_set1_ps(row[1]), cb, value);
    value = _mm256_fmadd_ps(_mm256_set1_ps(row[2]), cr, value);
    return _mm256_cvtps_epi32(_mm256_mul_ps(value, _mm256_set1_ps(255.0f)));
}

template <bool Blend>
FUSED_TARGET void convertRowWith(const RowSources& sources, const FusedCoefficients& k, int width,
                                 std::uint8_t* out) {
    const __m256 lumaScale = _mm256_set1_ps(k.lumaScale);
    const __m256 lumaOffset = _mm256_set1_ps(k.lumaOffset);
    const __m256 upper = _mm256_set1_ps(sources.weights[0]);
    const __m256 lower = _mm256_set1_ps(sources.weights[1]);
    const __m256i opaque = _mm256_set1_epi32(255);
    // Within each 128-bit lane, four blues, greens, reds and alphas into four BGRx pixels.
    const __m256i interleave =
        _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                         13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int x = 0; x < width; x += 8) {
        const __m256 y =
            _mm256_fmadd_ps(lumaScale, eightSamples(sources.luma + x, width - x), lumaOffset);
        __m256 cb = _mm256_loadu_ps(sources.cb[0] + x);
        __m256 cr = _mm256_loadu_ps(sources.cr[0] + x);
        if constexpr (Blend) {
            cb = twoRows(cb, upper, _mm256_loadu_ps(sources.cb[1] + x), lower);
            cr = twoRows(cr, upper, _mm256_loadu_ps(sources.cr[1] + x), lower);
        }
        const __m256i red = component(y, cb, cr, &k.matrix[0]);
        const __m256i green = component(y, cb, cr, &k.matrix[3]);
        const __m256i blue = component(y, cb, cr, &k.matrix[6]);
        // Saturated to 0..255 on the way down to bytes, as zimg packs its levels.
        const __m256i blueGreen = _mm256_packus_epi32(blue, green);
        const __m256i redAlpha = _mm256_packus_epi32(red, opaque);
        const __m256i pixels =
            _mm256_shuffle_epi8(_mm256_packus_epi16(blueGreen, redAlpha), interleave);
        auto* target = reinterpret_cast<__m256i*>(out + std::ptrdiff_t{x} * 4);
        if (width - x >= 8) {
            _mm256_storeu_si256(target, pixels);
        } else {
            _mm256_maskstore_epi32(reinterpret_cast<int*>(target), laneMask(width - x), pixels);
        }
    }
}

} // namespace

bool available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

FUSED_TARGET void planarLevels(const std::uint8_t* samples, int count, float scale, float offset,
                               float* out) {
    const __m256 s = _mm256_set1_ps(scale);
    const __m256 o = _mm256_set1_ps(offset);
    for (int k = 0; k < count; k += 8) {
        _mm256_storeu_ps(out + k, _mm256_fmadd_ps(s, eightSamples(samples + k, count - k), o));
    }
}

FUSED_TARGET void interleavedLevels(const std::uint8_t* pairs, int count, float scale, float offset,
                                    float* first, float* second) {
    const __m256 s = _mm256_set1_ps(scale);
    const __m256 o = _mm256_set1_ps(offset);
    // The even bytes, then the odd ones.
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (int k = 0; k < count; k += 8) {
        __m128i bytes;
        if (count - k >= 8) {
            bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k));
        } else {
            alignas(16) std::uint8_t rest[16] = {};
            std::memcpy(rest, pairs + 2 * k, static_cast<std::size_t>(2 * (count - k)));
            bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(rest));
        }
        bytes = _mm_shuffle_epi8(bytes, split);
        const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)));
        _mm256_storeu_ps(first + k, _mm256_fmadd_ps(s, a, o));
        _mm256_storeu_ps(second + k, _mm256_fmadd_ps(s, b, o));
    }
}

FUSED_TARGET void widenRow(const float* levels, int count, const WideningTaps& taps, float* out) {
    const __m256 even0 = _mm256_set1_ps(taps.even[0]);
    const __m256 even1 = _mm256_set1_ps(taps.even[1]);
    const __m256 odd0 = _mm256_set1_ps(taps.odd[0]);
    const __m256 odd1 = _mm256_set1_ps(taps.odd[1]);
    for (int k = 0; k < count; k += 8) {
        const float* at = levels + k;
        const __m256 even = twoTaps(_mm256_loadu_ps(at + taps.evenFirst), even0,
                                    _mm256_loadu_ps(at + taps.evenFirst + 1), even1);
        const __m256 odd = twoTaps(_mm256_loadu_ps(at), odd0, _mm256_loadu_ps(at + 1), odd1);
        // e0 o0 e1 o1 | e4 o4 e5 o5 and e2 o2 e3 o3 | e6 o6 e7 o7, into order.
        const __m256 low = _mm256_unpacklo_ps(even, odd);
        const __m256 high = _mm256_unpackhi_ps(even, odd);
        _mm256_storeu_ps(out + 2 * k, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(out + 2 * k + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
}

void convertRow(const RowSources& sources, const FusedCoefficients& coefficients, int width,
                std::uint8_t* out) {
    if (sources.blend) {
        convertRowWith<true>(sources, coefficients, width, out);
    } else {
        convertRowWith<false>(sources, coefficients, width, out);
    }
}

} // namespace media::exact::fused
