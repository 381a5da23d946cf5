#pragma once

// Private to the exact converter: its own conversion of the common 8-bit YUV layouts, in one
// pass over each row, for the frames the screen shows most.

#include "ExactPlan.h"

#include <array>
#include <cstdint>

namespace media::exact {

// The arithmetic zimg's graph does for such a frame, in its order and at its precision (float):
// each sample to its level (scale and offset, fused), chroma widened and then heightened
// bilinearly (two taps each), the matrix (a product, then two fused ones), the level times 255
// rounded to the nearest, even on a tie, and saturated. Against zimg's AVX-512 kernels it gives its
// pixels bit for bit; zimg's other kernels may round a product apart where we fuse it, or the
// reverse: a level now and then.
struct FusedCoefficients {
    float lumaScale = 0;
    float lumaOffset = 0;
    float chromaScale = 0;
    float chromaOffset = 0;
    std::array<float, 9> matrix{}; // R', G', B' from Y', Cb, Cr, row by row
};

// How one chroma row becomes a row of the luma's width: the even output sample k weighs the
// chroma samples k + evenFirst and the one after, the odd one samples k and k + 1.
struct WideningTaps {
    int evenFirst = 0; // 0: chroma on the left luma sample; -1: centred between two
    float even[2] = {1, 0};
    float odd[2] = {0.5f, 0.5f};
};

// The kernels, for processors with AVX2 and FMA (ExactFusedAvx2.cpp). Each reads and writes
// whole vectors of 8 samples: the float rows they read and write have room for 16 more.
namespace fused {

bool available();

// `count` chroma samples of one plane, or of two interleaved (the first of each pair into
// `first`), as levels.
void planarLevels(const std::uint8_t* samples, int count, float scale, float offset, float* out);
void interleavedLevels(const std::uint8_t* pairs, int count, float scale, float offset,
                       float* first, float* second);

// `count` chroma levels, with the one before and the one after in place at [-1] and [count],
// into 2 * count of the luma's width.
void widenRow(const float* levels, int count, const WideningTaps& taps, float* out);

// One row of BGRx pixels. The chroma of each pixel is `weights` over two rows of it (the
// upper, the lower), or the first row alone where `blend` is false.
struct RowSources {
    const std::uint8_t* luma;
    const float* cb[2];
    const float* cr[2];
    float weights[2];
    bool blend;
};
void convertRow(const RowSources& sources, const FusedCoefficients& coefficients, int width,
                std::uint8_t* out);

} // namespace fused

// A conversion of one kind of frame into a target of its own size, upright, 8 bits a
// component: I420, YV12, NV12, NV21 (4:2:0) and Y42B (4:2:2), progressive or 4:2:2 interlaced,
// SDR. Gives what zimg's graph gives for them, without zimg's rows between its steps.
class FusedConversion {
public:
    static bool takes(const GstVideoInfo& info, const PlanKey& key);

    FusedConversion(const GstVideoInfo& info, const PlanKey& key);
    const PlanKey& key() const { return m_key; }
    bool convert(const GstVideoFrame& frame, const PictureMemory& target);

private:
    // The slot holding chroma row `row` of both planes widened, made there if it is not.
    std::size_t widened(const GstVideoFrame& frame, int row);
    float* widenedCb(std::size_t slot) const;
    float* widenedCr(std::size_t slot) const;

    PlanKey m_key;
    FusedCoefficients m_coefficients;
    WideningTaps m_widening;
    bool m_heightened = false;         // 4:2:0: chroma rows shared by two luma rows
    bool m_topSited = false;           // 4:2:0: chroma on the upper luma row, not between the two
    AlignedBlock m_levels;             // one chroma row's levels, each plane's, with its edges
    std::size_t m_levelsStride = 0;    // floats
    AlignedBlock m_widened;            // three widened rows of each chroma plane
    std::size_t m_widenedStride = 0;   // floats
    std::array<int, 3> m_widenedRow{}; // the chroma row each slot holds; -1: none
};

} // namespace media::exact
